"""The records of the dored API: castes, GPU kinds, facts and reports.

Kept free of heavy imports (no dataclasses, typing or json at run time), and the records are
tuples underneath, so that building one from a probe costs little next to the probe itself.
"""

import enum

from dored._names import FACTS

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import TypeVar

    from typing_extensions import Self

    from dored._native import FactsDict, FactsTuple, ReportDict, ReportTuple, UsableDict


class Caste(enum.IntEnum):
    """A hardware class, weakest first; compare them with < and >=."""

    Mini = 0
    User = 1
    Developer = 2
    Workstation = 3
    Rig = 4

    def __str__(self) -> str:
        return self.name


class GpuKind(enum.IntEnum):
    """The kind of the best GPU found."""

    NONE = 0
    INTEGRATED = 1
    UNIFIED = 2  # Apple Silicon's unified memory; never found on Linux
    DISCRETE = 3


_CASTES = tuple(Caste)
_CASTE_WORDS = {caste.name: caste for caste in Caste}
_GPU_KINDS = tuple(GpuKind)


class FactsError(ValueError, TypeError):
    """Facts that cannot be classified. The message names the key at fault.

    A `ValueError` and a `TypeError`, so either catches it."""


_U64_MAX = (1 << 64) - 1
_I32_MAX = (1 << 31) - 1

# name -> (kind, largest value): the native record's widths, in its field order.
_FIELDS: dict[str, tuple[str, int]] = dict(
    zip(
        FACTS,
        [
            ("int", _U64_MAX),
            ("int", _I32_MAX),
            ("int", _I32_MAX),
            ("kind", int(GpuKind.DISCRETE)),
            ("int", _U64_MAX),
            ("bool", 1),
            ("bool", 1),
            ("bool", 1),
        ],
    )
)
FIELDS: tuple[str, ...] = FACTS


def _check(name: str, value: object) -> "int | bool":
    kind, largest = _FIELDS[name]
    if kind == "bool":
        if type(value) is not bool:
            raise FactsError(f"{name!r} must be a bool (true or false), not {type(value).__name__}")
        return value
    # bool is an int subclass; a flag in a count's place is a mistake, not a 0 or 1.
    if not isinstance(value, int) or isinstance(value, bool):
        raise FactsError(f"{name!r} must be an int, not {type(value).__name__}")
    if not 0 <= value <= largest:
        raise FactsError(f"{name!r} must be between 0 and {largest}, not {value}")
    return _GPU_KINDS[value] if kind == "kind" else int(value)


def _mapping(value: object, what: str) -> "Mapping[str, object]":
    if isinstance(value, dict):
        return value  # pyright: ignore[reportUnknownVariableType]
    from collections.abc import Mapping

    if not isinstance(value, Mapping):
        raise FactsError(f"{what} must be a mapping, not {type(value).__name__}")
    return value  # pyright: ignore[reportUnknownVariableType]


class _Record(tuple[object, ...]):
    """An immutable record: a tuple with named fields, equal only to its own kind."""

    __slots__ = ()
    _fields: tuple[str, ...] = ()

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and super().__eq__(other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return super().__hash__()

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={value!r}" for name, value in zip(self._fields, self))
        return f"{type(self).__name__}({inner})"

    def __reduce__(self) -> "tuple[object, ...]":
        return (_rebuild, (type(self), tuple(self)))


if TYPE_CHECKING:
    R = TypeVar("R", bound="_Record")


def _new(cls: "type[R]", values: "tuple[object, ...] | list[object]") -> "R":
    return tuple.__new__(cls, values)  # pyright: ignore[reportUnknownMemberType]


def _rebuild(cls: "type[_Record]", values: tuple[object, ...]) -> "_Record":
    return _new(cls, values)


class Facts(_Record):
    """The eight hardware facts a caste is decided from; immutable and hashable.

    Counts of 0 mean "not found". `to_dict()` gives exactly the dict of
    `_dored.detect_hw_facts()`, and `Facts.from_dict()` takes it (or its JSON) back.
    """

    __slots__ = ()
    _fields = FIELDS
    __match_args__ = (
        "ram_bytes",
        "physical_cores",
        "logical_threads",
        "gpu_kind",
        "vram_bytes",
        "has_discrete_gpu",
        "is_apple_silicon",
        "is_intel_arc",
    )

    def __new__(
        cls,
        *,
        ram_bytes: int,
        physical_cores: int,
        logical_threads: int,
        gpu_kind: int,
        vram_bytes: int,
        has_discrete_gpu: bool,
        is_apple_silicon: bool,
        is_intel_arc: bool,
    ) -> "Self":
        given = (
            ram_bytes,
            physical_cores,
            logical_threads,
            gpu_kind,
            vram_bytes,
            has_discrete_gpu,
            is_apple_silicon,
            is_intel_arc,
        )
        return _new(cls, [_check(name, value) for name, value in zip(FIELDS, given)])

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Facts from a mapping holding exactly the eight keys, strictly checked."""
        data = _mapping(data, "facts")
        for key in data:
            if key not in _FIELDS:
                raise FactsError(f"unknown key {key!r}")
        for name in FIELDS:
            if name not in data:
                raise FactsError(f"missing key {name!r}")
        return _new(cls, [_check(name, data[name]) for name in FIELDS])

    def to_dict(self) -> dict[str, int | bool]:
        """The facts under their native names, with plain int and bool values."""
        return {
            "ram_bytes": self.ram_bytes,
            "physical_cores": self.physical_cores,
            "logical_threads": self.logical_threads,
            "gpu_kind": int(self.gpu_kind),
            "vram_bytes": self.vram_bytes,
            "has_discrete_gpu": self.has_discrete_gpu,
            "is_apple_silicon": self.is_apple_silicon,
            "is_intel_arc": self.is_intel_arc,
        }

    def replace(self, **changes: "int | bool") -> "Self":
        """A copy with some facts changed, e.g. `facts.replace(vram_bytes=24 << 30)`."""
        values: dict[str, object] = dict(zip(FIELDS, self))
        for key, value in changes.items():
            if key not in _FIELDS:
                raise FactsError(f"unknown key {key!r}")
            values[key] = value
        return type(self).from_dict(values)

    @property
    def ram_bytes(self) -> int:
        """Installed RAM in bytes."""
        return self[0]  # type: ignore[return-value]

    @property
    def physical_cores(self) -> int:
        """Physical CPU cores; 0 when not found."""
        return self[1]  # type: ignore[return-value]

    @property
    def logical_threads(self) -> int:
        """Logical CPUs (hardware threads)."""
        return self[2]  # type: ignore[return-value]

    @property
    def gpu_kind(self) -> GpuKind:
        """Kind of the best GPU found."""
        return self[3]  # type: ignore[return-value]

    @property
    def vram_bytes(self) -> int:
        """Video memory of the best GPU, for a discrete card; 0 when unknown."""
        return self[4]  # type: ignore[return-value]

    @property
    def has_discrete_gpu(self) -> bool:
        """A discrete GPU was found."""
        return self[5]  # type: ignore[return-value]

    @property
    def is_apple_silicon(self) -> bool:
        """Apple Silicon; never on Linux."""
        return self[6]  # type: ignore[return-value]

    @property
    def is_intel_arc(self) -> bool:
        """The best GPU is an Intel Arc-class device."""
        return self[7]  # type: ignore[return-value]


def _common(data: "Mapping[str, object]") -> "tuple[Caste, str, Facts]":
    data = _mapping(data, "a report")
    word, reason = data.get("dored"), data.get("reason")
    if not isinstance(word, str) or word not in _CASTE_WORDS:
        raise FactsError(f"'dored' must be a caste word, not {word!r}")
    if not isinstance(reason, str):
        raise FactsError(f"'reason' must be a str, not {type(reason).__name__}")
    return _CASTE_WORDS[word], reason, Facts.from_dict(_mapping(data.get("facts"), "'facts'"))


class Usable(_Record):
    """What this process may use: its slice of the machine and the caste of that slice.

    `limits` names each limit that applied: "cpu_affinity", "cpu_quota", "memory_limit".
    """

    __slots__ = ()
    _fields = ("caste", "reason", "facts", "limits")
    __match_args__ = ("caste", "reason", "facts", "limits")

    def __new__(
        cls, caste: Caste, reason: str, facts: Facts, limits: "tuple[str, ...]" = ()
    ) -> "Self":
        return _new(cls, (Caste(caste), reason, facts, tuple(limits)))

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Usable facts from their JSON shape."""
        caste, reason, facts = _common(data)
        limits = _mapping(data, "usable").get("limits", [])
        if not isinstance(limits, (list, tuple)):
            raise FactsError("'limits' must be a list of names")
        names: list[object] | tuple[object, ...] = limits  # pyright: ignore[reportUnknownVariableType]
        if not all(isinstance(name, str) for name in names):
            raise FactsError("'limits' must be a list of names")
        return _new(cls, (caste, reason, facts, tuple(names)))

    def to_dict(self) -> dict[str, object]:
        """The JSON shape: dored, reason, facts, limits."""
        return dict(usable_dict(self))

    @property
    def caste(self) -> Caste:
        """The caste of what this process may use."""
        return self[0]  # type: ignore[return-value]

    @property
    def reason(self) -> str:
        """Why that caste."""
        return self[1]  # type: ignore[return-value]

    @property
    def facts(self) -> Facts:
        """The machine's facts narrowed to this process."""
        return self[2]  # type: ignore[return-value]

    @property
    def limits(self) -> tuple[str, ...]:
        """The limits that applied, by name."""
        return self[3]  # type: ignore[return-value]


class Report(_Record):
    """A classification: the caste, the reason for it and the facts it rests on.

    From `detect()`, `usable` holds what this process may use; from `classify()` it is None.
    """

    __slots__ = ()
    _fields = ("caste", "reason", "facts", "usable")
    __match_args__ = ("caste", "reason", "facts", "usable")

    def __new__(
        cls, caste: Caste, reason: str, facts: Facts, usable: "Usable | None" = None
    ) -> "Self":
        return _new(cls, (Caste(caste), reason, facts, usable))

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """A report from its JSON shape, checked as strictly as facts are."""
        caste, reason, facts = _common(data)
        usable = _mapping(data, "a report").get("usable")
        return _new(
            cls,
            (
                caste,
                reason,
                facts,
                None if usable is None else Usable.from_dict(_mapping(usable, "'usable'")),
            ),
        )

    def to_dict(self) -> dict[str, object]:
        """The JSON shape of `dored --json`, without its format key."""
        return dict(report_dict(self))

    @property
    def caste(self) -> Caste:
        """The caste."""
        return self[0]  # type: ignore[return-value]

    @property
    def reason(self) -> str:
        """Which rules decided, e.g. "discrete GPU VRAM caste; RAM cap applied"."""
        return self[1]  # type: ignore[return-value]

    @property
    def facts(self) -> Facts:
        """The facts the caste rests on."""
        return self[2]  # type: ignore[return-value]

    @property
    def usable(self) -> "Usable | None":
        """What this process may use; None for classified facts."""
        return self[3]  # type: ignore[return-value]


# The probe's own values are valid by construction, so these skip the checks: detect() then
# costs little more than the bare module call.
def facts_from_native(t: "FactsTuple") -> Facts:
    return _new(Facts, (t[0], t[1], t[2], _GPU_KINDS[t[3]], t[4], t[5], t[6], t[7]))


def report_from_native(t: "ReportTuple") -> Report:
    u = t[3]
    usable = (
        None
        if u is None
        else _new(Usable, (_CASTES[u[0]], u[1], facts_from_native(u[2]), tuple(u[3])))
    )
    return _new(Report, (_CASTES[t[0]], t[1], facts_from_native(t[2]), usable))


# The same shapes, typed key by key, for the command.
def facts_dict(facts: Facts) -> "FactsDict":
    return facts.to_dict()  # type: ignore[return-value]


def usable_dict(usable: Usable) -> "UsableDict":
    return {
        "dored": usable.caste.name,
        "reason": usable.reason,
        "facts": facts_dict(usable.facts),
        "limits": list(usable.limits),
    }


def report_dict(report: Report) -> "ReportDict":
    out: ReportDict = {
        "dored": report.caste.name,
        "reason": report.reason,
        "facts": facts_dict(report.facts),
    }
    if report.usable is not None:
        out["usable"] = usable_dict(report.usable)
    return out
