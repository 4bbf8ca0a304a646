"""The records of the dored API: castes, GPU kinds, facts and reports.

Kept free of heavy imports (no dataclasses, typing or json at run time): the command imports
this module on every start.
"""

import enum

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Mapping
    from typing import Self

    from dored._native import FactsDict, ReportDict, UsableDict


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


class FactsError(ValueError, TypeError):
    """Facts that cannot be classified. The message names the key at fault.

    A `ValueError` and a `TypeError`, so either catches it."""


_U64_MAX = (1 << 64) - 1
_I32_MAX = (1 << 31) - 1

# name -> (kind, largest value); the native record's field order and widths.
_FIELDS: dict[str, tuple[str, int]] = {
    "ram_bytes": ("int", _U64_MAX),
    "physical_cores": ("int", _I32_MAX),
    "logical_threads": ("int", _I32_MAX),
    "gpu_kind": ("kind", int(GpuKind.DISCRETE)),
    "vram_bytes": ("int", _U64_MAX),
    "has_discrete_gpu": ("bool", 1),
    "is_apple_silicon": ("bool", 1),
    "is_intel_arc": ("bool", 1),
}
FIELDS: "tuple[str, ...]" = tuple(_FIELDS)


def _check(name: str, value: object) -> "int | bool | GpuKind":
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
    return GpuKind(value) if kind == "kind" else int(value)


class Facts:
    """The eight hardware facts a caste is decided from; immutable and hashable.

    Counts of 0 mean "not found". `to_dict()` gives exactly the dict of
    `_dored.detect_hw_facts()`, and `Facts.from_dict()` takes it (or its JSON) back.
    """

    __slots__ = FIELDS
    __match_args__ = ("ram_bytes", "physical_cores", "logical_threads", "gpu_kind", "vram_bytes",
                      "has_discrete_gpu", "is_apple_silicon", "is_intel_arc")

    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: GpuKind
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool

    def __init__(
        self,
        *,
        ram_bytes: int,
        physical_cores: int,
        logical_threads: int,
        gpu_kind: int,
        vram_bytes: int,
        has_discrete_gpu: bool,
        is_apple_silicon: bool,
        is_intel_arc: bool,
    ) -> None:
        given = (ram_bytes, physical_cores, logical_threads, gpu_kind, vram_bytes,
                 has_discrete_gpu, is_apple_silicon, is_intel_arc)
        for name, value in zip(FIELDS, given):
            object.__setattr__(self, name, _check(name, value))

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
        values = {name: data[name] for name in FIELDS}
        return cls(**values)  # type: ignore[arg-type]  # each value is checked by __init__

    def to_dict(self) -> "FactsDict":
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
        values: dict[str, object] = {name: getattr(self, name) for name in FIELDS}
        for key, value in changes.items():
            if key not in _FIELDS:
                raise FactsError(f"unknown key {key!r}")
            values[key] = value
        return type(self).from_dict(values)

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in FIELDS)

    def __iter__(self) -> "Iterator[tuple[str, object]]":
        return iter(zip(FIELDS, self._values()))

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, Facts)
        return self._values() == other._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={value!r}" for name, value in self)
        return f"{type(self).__name__}({inner})"

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __reduce__(self) -> "tuple[object, ...]":
        return (_facts_from_dict, (self.to_dict(),))


def _facts_from_dict(data: "FactsDict") -> Facts:
    return Facts.from_dict(data)


def _mapping(value: object, what: str) -> "Mapping[str, object]":
    if isinstance(value, dict):
        return value  # pyright: ignore[reportUnknownVariableType]
    from collections.abc import Mapping

    if not isinstance(value, Mapping):
        raise FactsError(f"{what} must be a mapping, not {type(value).__name__}")
    return value  # pyright: ignore[reportUnknownVariableType]


def _common(data: "Mapping[str, object]") -> "tuple[Caste, str, Facts]":
    data = _mapping(data, "a report")
    word, reason = data.get("dored"), data.get("reason")
    if not isinstance(word, str) or word not in Caste.__members__:
        raise FactsError(f"'dored' must be a caste word, not {word!r}")
    if not isinstance(reason, str):
        raise FactsError(f"'reason' must be a str, not {type(reason).__name__}")
    return Caste[word], reason, Facts.from_dict(_mapping(data.get("facts"), "'facts'"))


class _Frozen:
    """Immutable record: fields set once in __init__, compared and hashed by value."""

    __slots__ = ()
    _names: "tuple[str, ...]" = ()

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in self._names)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, _Frozen)
        return self._values() == other._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        inner = ", ".join(f"{n}={v!r}" for n, v in zip(self._names, self._values()))
        return f"{type(self).__name__}({inner})"

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")


class Usable(_Frozen):
    """What this process may use: its slice of the machine and the caste of that slice.

    `limits` names each limit that applied: "cpu_affinity", "cpu_quota", "memory_limit".
    """

    __slots__ = ("caste", "reason", "facts", "limits")
    _names = __slots__

    caste: Caste
    reason: str
    facts: Facts
    limits: "tuple[str, ...]"

    def __init__(self, caste: Caste, reason: str, facts: Facts, limits: "tuple[str, ...]" = ()) -> None:
        object.__setattr__(self, "caste", Caste(caste))
        object.__setattr__(self, "reason", reason)
        object.__setattr__(self, "facts", facts)
        object.__setattr__(self, "limits", tuple(limits))

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Usable facts from their JSON shape."""
        caste, reason, facts = _common(data)
        limits = data.get("limits", [])
        if not isinstance(limits, (list, tuple)) or not all(isinstance(x, str) for x in limits):  # pyright: ignore[reportUnknownVariableType]
            raise FactsError("'limits' must be a list of names")
        return cls(caste, reason, facts, tuple(limits))  # pyright: ignore[reportUnknownArgumentType]

    def to_dict(self) -> "UsableDict":
        """The JSON shape: dored, reason, facts, limits."""
        return {"dored": self.caste.name, "reason": self.reason, "facts": self.facts.to_dict(),
                "limits": list(self.limits)}


class Report(_Frozen):
    """A classification: the caste, the reason for it and the facts it rests on.

    From `detect()`, `usable` holds what this process may use; from `classify()` it is None.
    """

    __slots__ = ("caste", "reason", "facts", "usable")
    _names = __slots__

    caste: Caste
    reason: str
    facts: Facts
    usable: "Usable | None"

    def __init__(self, caste: Caste, reason: str, facts: Facts, usable: "Usable | None" = None) -> None:
        object.__setattr__(self, "caste", Caste(caste))
        object.__setattr__(self, "reason", reason)
        object.__setattr__(self, "facts", facts)
        object.__setattr__(self, "usable", usable)

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """A report from its JSON shape, checked as strictly as facts are."""
        caste, reason, facts = _common(data)
        usable = data.get("usable")
        return cls(caste, reason, facts, None if usable is None else Usable.from_dict(_mapping(usable, "usable")))

    def to_dict(self) -> "ReportDict":
        """The JSON shape of `dored --json`, without its format key."""
        out: ReportDict = {"dored": self.caste.name, "reason": self.reason,
                                  "facts": self.facts.to_dict()}
        if self.usable is not None:
            out["usable"] = self.usable.to_dict()
        return out
