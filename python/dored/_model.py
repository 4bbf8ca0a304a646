"""The records of the dored API: castes, GPU kinds, facts and reports.

Each record is a tuple underneath, its fields declared once (dored._record.Field), so that
building one from a probe costs little next to the probe itself. Kept free of heavy imports
(no dataclasses, typing or json at run time).
"""

import enum

from dored._names import FACTS, FactsFields, facts_dict, report_dict, usable_dict
from dored._record import Field, Record, cast, new

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping

    from typing_extensions import Self, Unpack

    from dored._shapes import (
        FactsDict,
        FactsTuple,
        ReportTuple,
        UsableTuple,
    )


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


# The largest value each numeric check allows: the native record's widths.
_LARGEST = {"u64": (1 << 64) - 1, "i32": (1 << 31) - 1, "kind": int(GpuKind.DISCRETE)}
_CHECKS = {name: getattr(FactsFields, name).check for name in FACTS}
_KIND = FactsFields.gpu_kind.index


def _check(name: str, value: object) -> "int | bool":
    check = _CHECKS[name]
    if check == "flag":
        if type(value) is not bool:
            raise FactsError(f"{name!r} must be a bool (true or false), not {type(value).__name__}")
        return value
    # bool is an int subclass; a flag in a count's place is a mistake, not a 0 or 1.
    if not isinstance(value, int) or isinstance(value, bool):
        raise FactsError(f"{name!r} must be an int, not {type(value).__name__}")
    largest = _LARGEST[check]
    if not 0 <= value <= largest:
        raise FactsError(f"{name!r} must be between 0 and {largest}, not {value}")
    return _GPU_KINDS[value] if check == "kind" else int(value)


def _mapping(value: object, what: str) -> "Mapping[object, object]":
    from collections.abc import Mapping

    if not isinstance(value, Mapping):
        raise FactsError(f"{what} must be a mapping, not {type(value).__name__}")
    return cast("Mapping[object, object]", value)


def _checked_facts(items: "Mapping[object, object]") -> "list[int | bool]":
    for key in items:
        if key not in _CHECKS:
            raise FactsError(f"unknown key {key!r}")
    for name in FACTS:
        if name not in items:
            raise FactsError(f"missing key {name!r}")
    return [_check(name, items[name]) for name in FACTS]


class Facts(Record, FactsFields):
    """The eight hardware facts a caste is decided from; immutable and hashable.

    Counts of 0 mean "not found". `to_dict()` gives exactly the dict of
    `_dored.detect_hw_facts()`, and `Facts.from_dict()` takes it (or its JSON) back.
    """

    __slots__ = ()

    def __new__(cls, **facts: "Unpack[FactsDict]") -> "Self":
        return cls.from_dict(facts)

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Facts from a mapping holding exactly the eight keys, strictly checked."""
        return new(cls, _checked_facts(_mapping(data, "facts")))

    def native(self) -> "FactsTuple":
        """The facts as the native module gives them: plain int and bool values."""
        return cast("FactsTuple", (*self[:_KIND], int(self.gpu_kind), *self[_KIND + 1 :]))

    def to_dict(self) -> "dict[str, int | bool]":
        """The facts under their native names, with plain int and bool values."""
        return cast("dict[str, int | bool]", facts_dict(self.native()))

    def replace(self, **changes: "int | bool") -> "Self":
        """A copy with some facts changed, e.g. `facts.replace(vram_bytes=24 << 30)`."""
        values: dict[str, object] = dict(zip(FACTS, self))
        for key, value in changes.items():
            if key not in _CHECKS:
                raise FactsError(f"unknown key {key!r}")
            values[key] = value
        return type(self).from_dict(values)


def _common(data: object) -> "tuple[Caste, str, Facts]":
    items = _mapping(data, "a report")
    word, reason = items.get("dored"), items.get("reason")
    if not isinstance(word, str) or word not in _CASTE_WORDS:
        raise FactsError(f"'dored' must be a caste word, not {word!r}")
    if not isinstance(reason, str):
        raise FactsError(f"'reason' must be a str, not {type(reason).__name__}")
    facts = new(Facts, _checked_facts(_mapping(items.get("facts"), "'facts'")))
    return _CASTE_WORDS[word], reason, facts


class Usable(Record):
    """What this process may use: its slice of the machine and the caste of that slice.

    `limits` names each limit that applied: "cpu_affinity", "cpu_quota", "memory_limit".
    """

    __slots__ = ()
    caste: "Field[Caste]" = Field("The caste of what this process may use.")
    reason: "Field[str]" = Field("Why that caste.")
    facts: "Field[Facts]" = Field("The machine's facts narrowed to this process.")
    limits: "Field[tuple[str, ...]]" = Field("The limits that applied, by name.")

    def __new__(
        cls, caste: Caste, reason: str, facts: Facts, limits: "Iterable[str]" = ()
    ) -> "Self":
        return new(cls, (Caste(caste), reason, facts, tuple(limits)))

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Usable facts from their JSON shape."""
        return new(cls, _usable_parts(data))

    def native(self) -> "UsableTuple":
        """The native module's shape: caste number, reason, facts, limit names."""
        return (int(self.caste), self.reason, self.facts.native(), list(self.limits))

    def to_dict(self) -> "dict[str, object]":
        """The JSON shape: dored, reason, facts, limits."""
        return dict(usable_dict(self.native()))


def _usable_parts(data: object) -> "tuple[Caste, str, Facts, tuple[str, ...]]":
    caste, reason, facts = _common(data)
    limits = _mapping(data, "usable").get("limits", [])
    if not isinstance(limits, (list, tuple)):
        raise FactsError("'limits' must be a list of names")
    names: list[str] = []
    for name in cast("list[object] | tuple[object, ...]", limits):
        if not isinstance(name, str):
            raise FactsError("'limits' must be a list of names")
        names.append(name)
    return caste, reason, facts, tuple(names)


class Report(Record):
    """A classification: the caste, the reason for it and the facts it rests on.

    From `detect()`, `usable` holds what this process may use; from `classify()` it is None.
    """

    __slots__ = ()
    caste: "Field[Caste]" = Field("The caste.")
    reason: "Field[str]" = Field(
        'Which rules decided, e.g. "discrete GPU VRAM caste; RAM cap applied".'
    )
    facts: "Field[Facts]" = Field("The facts the caste rests on.")
    usable: "Field[Usable | None]" = Field("What this process may use; None for classified facts.")

    def __new__(
        cls, caste: Caste, reason: str, facts: Facts, usable: "Usable | None" = None
    ) -> "Self":
        return new(cls, (Caste(caste), reason, facts, usable))

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """A report from its JSON shape, checked as strictly as facts are."""
        caste, reason, facts = _common(data)
        usable = _mapping(data, "a report").get("usable")
        if usable is not None:
            usable = new(Usable, _usable_parts(_mapping(usable, "'usable'")))
        return new(cls, (caste, reason, facts, usable))

    def native(self) -> "ReportTuple":
        """The native detect()'s shape: caste number, reason, facts, usable or None."""
        usable = None if self.usable is None else self.usable.native()
        return (int(self.caste), self.reason, self.facts.native(), usable)

    def to_dict(self) -> "dict[str, object]":
        """The JSON shape of `dored --json`, without its format key."""
        return dict(report_dict(self.native()))


# The probe's own values are valid by construction, so these skip the checks: detect() then
# costs little more than the bare module call.
def facts_from_native(t: "FactsTuple") -> Facts:
    return new(Facts, (t[0], t[1], t[2], _GPU_KINDS[t[3]], t[4], t[5], t[6], t[7]))


def report_from_native(t: "ReportTuple") -> Report:
    u = t[3]
    usable = (
        None
        if u is None
        else new(Usable, (_CASTES[u[0]], u[1], facts_from_native(u[2]), tuple(u[3])))
    )
    return new(Report, (_CASTES[t[0]], t[1], facts_from_native(t[2]), usable))
