"""The API's records as frozen dataclasses: the standard-library stand-in that stdlib_bench.py
sets in place of dored/_records.py in a copy of the package, to time what dored's own record
class saves.

It has the names the package takes from that module, with the same checks in from_dict() and
the same wire form from wire_of(), so that `dored --facts` prints the same bytes. It is made
for timing: the constructors neither check nor convert their arguments.
"""

import enum
from dataclasses import dataclass, field, fields, make_dataclass

from dored._wire import (
    CASTES,
    FACTS,
    AvailableDict,
    CpuDict,
    GpuDict,
    GpuMemoryDict,
    InventoryDict,
    keys,
)


class Caste(enum.IntEnum):
    """A hardware class, weakest first; compare them with < and >=."""

    Mini = 0
    User = 1
    Developer = 2
    Workstation = 3
    Rig = 4

    def __str__(self):
        return self.name


class GpuKind(enum.IntEnum):
    """The kind of the best GPU found."""

    NONE = 0
    INTEGRATED = 1
    UNIFIED = 2
    DISCRETE = 3


if tuple(c.name for c in Caste) != CASTES:
    raise TypeError("Caste does not follow dored._wire.CASTES")
_CASTE_OF_WORD = {caste.name: caste for caste in Caste}
_GPU_KINDS = tuple(GpuKind)


class FactsError(ValueError, TypeError):
    """Facts that cannot be classified. The message names the key at fault."""


@dataclass(frozen=True, slots=True)
class Facts:
    """The eight hardware facts a caste is decided from; immutable and hashable."""

    ram_bytes: int = field(doc="Installed RAM in bytes.")
    physical_cores: int = field(doc="Physical CPU cores; 0 when not found.")
    logical_threads: int = field(doc="Logical CPUs (hardware threads).")
    gpu_kind: GpuKind = field(doc="Kind of the best GPU found.")
    vram_bytes: int = field(doc="Video memory of the best GPU, for a discrete card.")
    has_discrete_gpu: bool = field(doc="A discrete GPU was found.")
    is_apple_silicon: bool = field(doc="Apple Silicon; never on Linux.")
    is_intel_arc: bool = field(doc="The best GPU is an Intel Arc-class device.")

    @classmethod
    def from_dict(cls, data):
        return _facts(_checked_facts(data))

    def to_dict(self):
        wire = {name: getattr(self, name) for name in FACTS}
        wire["gpu_kind"] = int(self.gpu_kind)
        return wire

    def replace(self, **changes):
        return type(self).from_dict({**self.to_dict(), **changes})


_LARGEST = {"u64": (1 << 64) - 1, "i32": (1 << 31) - 1, "kind": len(GpuKind) - 1}
_CHECKS = dict(zip(FACTS, ("u64", "i32", "i32", "kind", "u64", "flag", "flag", "flag")))


def _checked(name, value):
    check = _CHECKS[name]
    if check == "flag":
        if type(value) is not bool:
            raise FactsError(f"{name!r} must be a bool (true or false), not {type(value).__name__}")
        return value
    if not isinstance(value, int) or isinstance(value, bool):
        raise FactsError(f"{name!r} must be an int, not {type(value).__name__}")
    largest = _LARGEST[check]
    if not 0 <= value <= largest:
        raise FactsError(f"{name!r} must be between 0 and {largest}, not {value}")
    return int(value)


def _mapping(value, what):
    from collections.abc import Mapping

    if not isinstance(value, Mapping):
        raise FactsError(f"{what} must be a mapping, not {type(value).__name__}")
    return value


def _checked_facts(data, what="facts"):
    items = _mapping(data, what)
    for key in items:
        if key not in _CHECKS:
            raise FactsError(f"unknown key {key!r}")
    for name in FACTS:
        if name not in items:
            raise FactsError(f"missing key {name!r}")
    return {name: _checked(name, items[name]) for name in FACTS}


def _checked_view(data, what):
    items = _mapping(data, what)
    word, reason = items.get("dored"), items.get("reason")
    if not isinstance(word, str) or word not in _CASTE_OF_WORD:
        raise FactsError(f"'dored' must be a caste word, not {word!r}")
    if not isinstance(reason, str):
        raise FactsError(f"'reason' must be a str, not {type(reason).__name__}")
    return word, reason, _checked_facts(items.get("facts"), "'facts'")


@dataclass(frozen=True, slots=True)
class Usable:
    """What this process may use: its slice of the machine and the caste of that slice."""

    caste: Caste = field(doc="The caste of what this process may use.")
    reason: str = field(doc="Why that caste.")
    facts: Facts = field(doc="The machine's facts narrowed to this process.")
    limits: "tuple[str, ...]" = field(default=(), doc="The limits that applied, by name.")

    @classmethod
    def from_dict(cls, data):
        return _usable(_checked_usable(data))

    def to_dict(self):
        return {
            "dored": self.caste.name,
            "reason": self.reason,
            "facts": self.facts.to_dict(),
            "limits": list(self.limits),
        }


def _checked_usable(data):
    word, reason, facts = _checked_view(data, "'usable'")
    limits = _mapping(data, "'usable'").get("limits", [])
    if not isinstance(limits, (list, tuple)) or not all(isinstance(n, str) for n in limits):
        raise FactsError("'limits' must be a list of names")
    return {"dored": word, "reason": reason, "facts": facts, "limits": list(limits)}


@dataclass(frozen=True, slots=True)
class Report:
    """A classification: the caste, the reason for it and the facts it rests on."""

    caste: Caste = field(doc="The caste.")
    reason: str = field(doc="Which rules decided.")
    facts: Facts = field(doc="The facts the caste rests on.")
    usable: "Usable | None" = field(default=None, doc="What this process may use.")

    @classmethod
    def from_dict(cls, data):
        word, reason, facts = _checked_view(data, "a report")
        wire = {"dored": word, "reason": reason, "facts": facts}
        usable = _mapping(data, "a report").get("usable")
        if usable is not None:
            wire["usable"] = _checked_usable(usable)
        return _report(wire)

    def to_dict(self):
        wire = {"dored": self.caste.name, "reason": self.reason, "facts": self.facts.to_dict()}
        if self.usable is not None:
            wire["usable"] = self.usable.to_dict()
        return wire


def _record(shape, doc):
    """A frozen dataclass over a shape's keys, whose to_dict() gives the wire form back."""

    def to_dict(self):
        return {f.name: _wire_value(getattr(self, f.name)) for f in fields(self)}

    cls = make_dataclass(
        shape.__name__.removesuffix("Dict"),
        [(name, object, field(doc=name)) for name in keys(shape)],
        namespace={"__doc__": doc, "to_dict": to_dict},
        frozen=True,
        slots=True,
    )
    cls.__module__ = __name__
    return cls


def _wire_value(value):
    if isinstance(value, tuple):
        return [_wire_value(v) for v in value]
    to_dict = getattr(value, "to_dict", None)
    return value if to_dict is None else to_dict()


Cpu = _record(CpuDict, "The CPU as lscpu names it, and its instruction set.")
Gpu = _record(GpuDict, "One display or accelerator device on the PCI bus.")
Inventory = _record(InventoryDict, "Every GPU and accelerator and the CPU, from one probe.")
GpuMemory = _record(GpuMemoryDict, "One device's video memory at the moment it was read.")
AvailableMemory = _record(AvailableDict, "The memory free now, from one probe.")


def _facts(w):
    return Facts(
        w["ram_bytes"],
        w["physical_cores"],
        w["logical_threads"],
        _GPU_KINDS[w["gpu_kind"]],
        w["vram_bytes"],
        w["has_discrete_gpu"],
        w["is_apple_silicon"],
        w["is_intel_arc"],
    )


def _usable(w):
    return Usable(_CASTE_OF_WORD[w["dored"]], w["reason"], _facts(w["facts"]), tuple(w["limits"]))


def _report(w):
    usable = w.get("usable")
    return Report(
        _CASTE_OF_WORD[w["dored"]],
        w["reason"],
        _facts(w["facts"]),
        None if usable is None else _usable(usable),
    )


def _cpu(w):
    return Cpu(
        **{**w, "model_names": tuple(w["model_names"]), "extensions": tuple(w["extensions"])}
    )


def _inventory(w):
    return Inventory(_cpu(w["cpu"]), tuple(Gpu(**g) for g in w["gpus"]), w["gpus_listed"])


def _available(w):
    gpus = tuple(GpuMemory(**g) for g in w["gpus"])
    return AvailableMemory(**{**w, "gpus": gpus})


_FROM_WIRE = {
    Facts: _facts,
    Usable: _usable,
    Report: _report,
    Cpu: _cpu,
    Inventory: _inventory,
    AvailableMemory: _available,
}


def view(cls, wire):
    """The record of this wire dict, as dored._records.view gives it."""
    return _FROM_WIRE[cls](wire)


def wire_of(record):
    """The record's wire form, as dored._records.wire_of gives it."""
    return record.to_dict()
