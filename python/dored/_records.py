"""The API's records: castes, GPU kinds, and immutable typed views of the wire form.

A record holds one wire dict (dored._wire's shapes), which it never hands out: `to_dict()`
gives a copy, and each field reads its key and turns the value into its type (a caste word
into a `Caste`, facts into `Facts`, a list into a tuple). Records are values: equal to their
own kind with the same content, hashable, picklable and matched by field; not tuples, so no
order, length, indexing or concatenation, and `json.dumps` refuses them as any object.

Fields are declared once each, with their doc string; a record's fields follow its shape's
keys, which is checked when the class is made. Kept free of typing, json and dataclasses at
run time, so that a probe costs little more than the native call.
"""

import enum

from dored._wire import (
    CASTES,
    FACTS,
    AvailableDict,
    CpuDict,
    FactsDict,
    GpuDict,
    GpuMemoryDict,
    InventoryDict,
    PressureDict,
    PressureFiguresDict,
    PressureScopeDict,
    PressureStallDict,
    ReportDict,
    UsableDict,
    cast,
    keys,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Mapping
    from typing import ClassVar, Generic, NoReturn, TypeVar, overload

    from typing_extensions import Self, Unpack

    _T = TypeVar("_T")

    class Field(Generic[_T]):
        """A record's field: the wire value under `key` (the field's name unless given),
        seen through `view`; read-only."""

        name: str
        key: str
        check: str

        def __init__(
            self,
            doc: str,
            check: str = "",
            *,
            key: str = "",
            view: "Callable[..., object] | None" = None,
        ) -> None: ...
        @overload
        def __get__(self, record: None, owner: type) -> "Field[_T]": ...
        @overload
        def __get__(self, record: object, owner: type) -> _T: ...
        def __get__(self, record: object, owner: type) -> "_T | Field[_T]":
            raise NotImplementedError

        # Records are immutable: no value can be assigned.
        def __set__(self, record: object, value: NoReturn) -> None: ...

else:

    class Field:
        __slots__ = ("__doc__", "check", "key", "name", "view")

        def __init__(self, doc, check="", *, key="", view=None):
            self.__doc__ = doc
            self.check = check
            self.key = key
            self.view = view

        def __set_name__(self, owner, name):
            self.name = name
            self.key = self.key or name

        def __get__(self, record, owner=None):
            if record is None:
                return self
            value = record._wire.get(self.key)
            return value if self.view is None else self.view(value)

        def __set__(self, record, value):
            raise AttributeError(f"{type(record).__name__} is immutable: cannot set {self.name!r}")


# Saves 50 ms of `dored --facts`'s cold start and 72 ms of `import dored; dored.detect()`'s (24
# and 34 ms of CPU time) against frozen dataclasses with slots, which bring inspect; per detect()
# the native answer becomes a report in a third of their time, 0.7 us against 2.1 us
# (bench/stdlib_bench.py, 2026-12-18).
class Record:
    """An immutable view of one wire dict; equal only to its own kind."""

    __slots__ = ("_wire",)
    _wire: "dict[str, object]"
    _fields: "ClassVar[tuple[Field[object], ...]]" = ()
    __match_args__: "tuple[str, ...]" = ()

    def __init_subclass__(cls, shape: "type | None" = None) -> None:
        super().__init_subclass__()
        if shape is None:  # a subclass of a record keeps its fields
            return
        fields = _fields_of(cls)
        if tuple(f.key for f in fields) != keys(shape):
            raise TypeError(f"{cls.__name__}'s fields do not follow {shape.__name__}")
        cls._fields = fields
        # Positional patterns (case Facts(ram, cores, ...)) follow the field order. Checkers
        # hold __match_args__ fixed once the class body ends, so it is set as the runtime does.
        type.__setattr__(cls, "__match_args__", tuple(f.name for f in fields))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable: cannot delete {name!r}")

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self._wire == other._wire

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash((type(self).__name__, _frozen(self._wire)))

    def __repr__(self) -> str:
        inner = ", ".join(f"{f.name}={f.__get__(self, type(self))!r}" for f in self._fields)
        return f"{type(self).__name__}({inner})"

    def __reduce__(self) -> "tuple[object, ...]":
        return (view, (type(self), self._wire))


class _Mixed(Record):
    """A record whose values are of several kinds, some nested: its `to_dict()` is typed
    dict[str, object] (Facts' holds int and bool alone)."""

    __slots__ = ()

    def to_dict(self) -> "dict[str, object]":
        """The wire form (as `dored --json` prints it), a copy of the record's own."""
        return cast("dict[str, object]", _copy(self._wire))


def _fields_of(cls: type) -> "tuple[Field[object], ...]":
    found: list[Field[object]] = []
    for value in vars(cls).values():
        if isinstance(value, Field):
            found.append(cast("Field[object]", value))
    return tuple(found)


# The slot's own getter and setter: the package's renderers read the wire dict, and the
# record's __setattr__ refuses every assignment.
_slot = vars(Record)["_wire"]
_get_wire = cast("Callable[[Record], dict[str, object]]", _slot.__get__)
_set_wire = cast("Callable[[Record, object], None]", _slot.__set__)
_new = object.__new__

if TYPE_CHECKING:
    _R = TypeVar("_R", bound=Record)


def view(cls: "type[_R]", wire: "Mapping[str, object]") -> "_R":
    """The record over this wire dict, unchecked: the caller made it, from the probe or after
    checking it, and hands it over."""
    record = _new(cls)
    _set_wire(record, wire)
    return record


def wire_of(record: Record) -> "dict[str, object]":
    """The record's own wire dict, for the package's renderers, which only read it."""
    return _get_wire(record)


def _frozen(value: object) -> object:
    if isinstance(value, dict):
        items = cast("dict[str, object]", value).items()
        return tuple((k, _frozen(v)) for k, v in items)
    if isinstance(value, list):
        return tuple(_frozen(v) for v in cast("list[object]", value))
    return value


def _copy(value: object) -> object:
    if isinstance(value, dict):
        return {k: _copy(v) for k, v in cast("dict[str, object]", value).items()}
    if isinstance(value, list):
        return [_copy(v) for v in cast("list[object]", value)]
    return value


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


if tuple(c.name for c in Caste) != CASTES:
    raise TypeError("Caste does not follow dored._wire.CASTES")
_CASTE_OF_WORD = {caste.name: caste for caste in Caste}
_GPU_KINDS = tuple(GpuKind)


class FactsError(ValueError, TypeError):
    """Facts that cannot be classified. The message names the key at fault.

    A `ValueError` and a `TypeError`, so either catches it."""


def _caste(word: str) -> Caste:
    return _CASTE_OF_WORD[word]


def _gpu_kind(number: int) -> GpuKind:
    return _GPU_KINDS[number]


def _names(items: "list[str]") -> "tuple[str, ...]":
    return tuple(items)


class Facts(Record, shape=FactsDict):
    """The eight hardware facts a caste is decided from; immutable and hashable.

    Counts of 0 mean "not found". `to_dict()` gives exactly the dict of
    `_dored.detect_hw_facts()`, and `Facts.from_dict()` takes it (or its JSON) back.
    """

    __slots__ = ()
    # `check` says what a value may be: u64 and i32 are non-negative ints of that width, kind
    # a GPU kind, flag a bool.
    ram_bytes: "Field[int]" = Field("Installed RAM in bytes.", "u64")
    physical_cores: "Field[int]" = Field("Physical CPU cores; 0 when not found.", "i32")
    logical_threads: "Field[int]" = Field("Logical CPUs (hardware threads).", "i32")
    gpu_kind: "Field[GpuKind]" = Field("Kind of the best GPU found.", "kind", view=_gpu_kind)
    vram_bytes: "Field[int]" = Field(
        "Video memory of the best GPU, for a discrete card; 0 when unknown.", "u64"
    )
    has_discrete_gpu: "Field[bool]" = Field("A discrete GPU was found.", "flag")
    is_apple_silicon: "Field[bool]" = Field("Apple Silicon; never on Linux.", "flag")
    is_intel_arc: "Field[bool]" = Field("The best GPU is an Intel Arc-class device.", "flag")

    def __new__(cls, **facts: "Unpack[FactsDict]") -> "Self":
        return cls.from_dict(facts)

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Facts from a mapping holding exactly the eight keys, strictly checked."""
        return view(cls, _checked_facts(data))

    def to_dict(self) -> "dict[str, int | bool]":
        """The facts under their native names, with plain int and bool values."""
        return dict(cast("dict[str, int | bool]", self._wire))

    def replace(self, **changes: "int | bool") -> "Self":
        """A copy with some facts changed, e.g. `facts.replace(vram_bytes=24 << 30)`."""
        return type(self).from_dict({**self._wire, **changes})


# The largest value each numeric check allows: the native record's widths.
_LARGEST = {"u64": (1 << 64) - 1, "i32": (1 << 31) - 1, "kind": len(GpuKind) - 1}
_CHECKS = {f.key: f.check for f in _fields_of(Facts)}


def _checked(name: str, value: object) -> "int | bool":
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
    return int(value)  # a GpuKind, or any int subclass, is stored as the plain number


def _mapping(value: object, what: str) -> "Mapping[object, object]":
    from collections.abc import Mapping

    if not isinstance(value, Mapping):
        raise FactsError(f"{what} must be a mapping, not {type(value).__name__}")
    return cast("Mapping[object, object]", value)


def _checked_facts(data: object, what: str = "facts") -> FactsDict:
    items = _mapping(data, what)
    for key in items:
        if key not in _CHECKS:
            raise FactsError(f"unknown key {key!r}")
    for name in FACTS:
        if name not in items:
            raise FactsError(f"missing key {name!r}")
    return cast("FactsDict", {name: _checked(name, items[name]) for name in FACTS})


def _facts(wire: FactsDict) -> Facts:
    return view(Facts, wire)


def _checked_view(data: object, what: str) -> "tuple[str, str, FactsDict]":
    """The caste word, reason and facts a report and a usable view share, checked."""
    items = _mapping(data, what)
    word, reason = items.get("dored"), items.get("reason")
    if not isinstance(word, str) or word not in _CASTE_OF_WORD:
        raise FactsError(f"'dored' must be a caste word, not {word!r}")
    if not isinstance(reason, str):
        raise FactsError(f"'reason' must be a str, not {type(reason).__name__}")
    return word, reason, _checked_facts(items.get("facts"), "'facts'")


def _typed(value: object, kind: type, what: str) -> None:
    if not isinstance(value, kind):
        raise TypeError(f"{what} must be a {kind.__name__}, not {type(value).__name__}")


class Usable(_Mixed, shape=UsableDict):
    """What this process may use: its slice of the machine and the caste of that slice.

    `limits` names each limit that applied: "cpu_affinity", "cpu_quota", "memory_limit",
    "memory_high", "memory_limit_unreadable".
    """

    __slots__ = ()
    caste: "Field[Caste]" = Field(
        "The caste of what this process may use.", key="dored", view=_caste
    )
    reason: "Field[str]" = Field("Why that caste.")
    facts: "Field[Facts]" = Field("The machine's facts narrowed to this process.", view=_facts)
    limits: "Field[tuple[str, ...]]" = Field("The limits that applied, by name.", view=_names)
    cpu_quota: "Field[float | None]" = Field(
        "The cgroup CPU quota as it is, quota / period (1.5 for 150 ms of CPU time every "
        "100 ms); the logical CPUs round it up, as nproc does. None without a quota."
    )

    def __new__(
        cls,
        caste: Caste,
        reason: str,
        facts: Facts,
        limits: "Iterable[str]" = (),
        cpu_quota: "float | None" = None,
    ) -> "Self":
        _typed(reason, str, "reason")
        _typed(facts, Facts, "facts")
        names = list(limits)
        for name in names:
            _typed(name, str, "a limit")
        wire: UsableDict = {
            "dored": Caste(caste).name,
            "reason": reason,
            "facts": cast("FactsDict", facts._wire),
            "limits": names,
            "cpu_quota": _quota(cpu_quota),
        }
        return view(cls, wire)

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """Usable facts from their JSON shape."""
        return view(cls, _checked_usable(data))


def _quota(value: object) -> "float | None":
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise FactsError(f"'cpu_quota' must be a number above 0 or None, not {value!r}")
    return float(value)


def _checked_usable(data: object) -> UsableDict:
    word, reason, facts = _checked_view(data, "'usable'")
    quota = _quota(_mapping(data, "'usable'").get("cpu_quota"))
    limits = _mapping(data, "'usable'").get("limits", [])
    if not isinstance(limits, (list, tuple)):
        raise FactsError("'limits' must be a list of names")
    names: list[str] = []
    for name in cast("list[object] | tuple[object, ...]", limits):
        if not isinstance(name, str):
            raise FactsError("'limits' must be a list of names")
        names.append(name)
    return {"dored": word, "reason": reason, "facts": facts, "limits": names, "cpu_quota": quota}


def _usable(wire: "UsableDict | None") -> "Usable | None":
    return None if wire is None else view(Usable, wire)


class Report(_Mixed, shape=ReportDict):
    """A classification: the caste, the reason for it and the facts it rests on.

    From `detect()`, `usable` holds what this process may use; from `classify()` it is None.
    """

    __slots__ = ()
    caste: "Field[Caste]" = Field("The caste.", key="dored", view=_caste)
    reason: "Field[str]" = Field(
        'Which rules decided, e.g. "discrete GPU VRAM caste; RAM cap applied".'
    )
    facts: "Field[Facts]" = Field("The facts the caste rests on.", view=_facts)
    usable: "Field[Usable | None]" = Field(
        "What this process may use; None for classified facts.", view=_usable
    )

    def __new__(
        cls, caste: Caste, reason: str, facts: Facts, usable: "Usable | None" = None
    ) -> "Self":
        _typed(reason, str, "reason")
        _typed(facts, Facts, "facts")
        wire: ReportDict = {
            "dored": Caste(caste).name,
            "reason": reason,
            "facts": cast("FactsDict", facts._wire),
        }
        if usable is not None:
            _typed(usable, Usable, "usable")
            wire["usable"] = cast("UsableDict", usable._wire)
        return view(cls, wire)

    @classmethod
    def from_dict(cls, data: "Mapping[str, object]") -> "Self":
        """A report from its JSON shape (a whole `dored --json` too), checked as strictly as
        facts are."""
        word, reason, facts = _checked_view(data, "a report")
        wire: ReportDict = {"dored": word, "reason": reason, "facts": facts}
        usable = _mapping(data, "a report").get("usable")
        if usable is not None:
            wire["usable"] = _checked_usable(usable)
        return view(cls, wire)

    def to_dict(self) -> "dict[str, object]":
        """The JSON shape of `dored --json`, without its format key and the inventory."""
        return super().to_dict()


class Cpu(_Mixed, shape=CpuDict):
    """The CPU as lscpu names it, and its instruction set. Counts are None where the kernel
    does not tell."""

    __slots__ = ()
    model_names: "Field[tuple[str | None, ...]]" = Field(
        'One name per kind of core, in the order the kernel lists them ("Cortex-A55", "Cortex-A76" on a big.LITTLE machine); None for a kind that has no known name.',
        view=tuple,
    )
    vendor: "Field[str | None]" = Field(
        '"GenuineIntel", "AuthenticAMD", or the ARM implementer ("ARM", "Ampere").'
    )
    sockets: "Field[int | None]" = Field("CPU packages.")
    cores: "Field[int | None]" = Field("Physical cores.")
    threads: "Field[int | None]" = Field("Logical CPUs.")
    # The kernel's split into performance and efficiency cores: x86 hybrids' cpu_core and
    # cpu_atom, ARM's cpu_capacity.
    performance_cores: "Field[int | None]" = Field(
        "Performance cores, where the kernel splits the cores; else None."
    )
    efficiency_cores: "Field[int | None]" = Field(
        "Efficiency cores, where the kernel splits the cores; else None."
    )
    # Of mixed cores (x86 hybrids, big.LITTLE), what every CPU has.
    x86_64_level: "Field[int | None]" = Field(
        "The x86-64 micro-architecture level every CPU reaches, 1 to 4 (3 is x86-64-v3), as the "
        "x86-64 psABI defines them; None off x86-64, or where the kernel lists no flags."
    )
    extensions: "Field[tuple[str, ...]]" = Field(
        "The instruction set extensions every CPU lists, under the kernel's names, in its order: "
        "x86's flags (avx2, avx512f, amx_tile), ARM's Features (asimd, sve); empty where the "
        "kernel lists none.",
        view=tuple,
    )


class Gpu(_Mixed, shape=GpuDict):
    """One display or accelerator device on the PCI bus.

    Names are None where the source has none; the ids then still tell the device.
    """

    __slots__ = ()
    slot: "Field[str]" = Field('The PCI slot, "0000:03:00.0".')
    kind: "Field[str]" = Field(
        '"vga", "3d", "display", "accelerator" or "npu" (a laptop NPU among accelerators).'
    )
    vendor_id: "Field[int]" = Field("The PCI vendor id.")
    device_id: "Field[int]" = Field("The PCI device id.")
    subsystem_vendor_id: "Field[int]" = Field("The subsystem's vendor id (the card's maker).")
    subsystem_device_id: "Field[int]" = Field("The subsystem's device id.")
    revision: "Field[int]" = Field("The PCI revision.")
    class_code: "Field[int]" = Field(
        "The 24-bit PCI class: class, subclass, programming interface (0x030000 for VGA)."
    )
    # Names from the PCI ids database, exactly as lspci prints them.
    vendor_name: "Field[str | None]" = Field("The vendor's name, as lspci prints it.")
    device_name: "Field[str | None]" = Field("The device's name, as lspci prints it.")
    subsystem_name: "Field[str | None]" = Field("The subsystem's name, as lspci prints it.")
    product_name: "Field[str | None]" = Field(
        "What the card is sold as: amdgpu's product_name, libdrm's amdgpu.ids, or NVML's name."
    )
    driver: "Field[str | None]" = Field("The bound kernel driver.")
    driver_version: "Field[str | None]" = Field(
        "NVIDIA's driver version, when its management library answered for this card."
    )
    # The compute targets a GPU build is chosen by; None where the source gives none.
    cuda_driver_version: "Field[str | None]" = Field(
        'The newest CUDA version the NVIDIA driver supports, as "12.4"; from its management library.'
    )
    compute_capability: "Field[str | None]" = Field(
        'The CUDA compute capability, as "8.9"; from the NVIDIA management library.'
    )
    gfx_target: "Field[str | None]" = Field(
        'The AMD compute target as compilers name it, as "gfx1103"; from the amdkfd topology.'
    )
    numa_node: "Field[int | None]" = Field("The NUMA node the device is attached to.")
    drm_card: "Field[str | None]" = Field(
        'The DRM card node ("card1"); None for a card without one.'
    )
    vram_bytes: "Field[int | None]" = Field(
        "Video memory from amdgpu's mem_info_vram_total or NVML."
    )
    is_discrete: "Field[bool]" = Field("Discrete by the classification's own vendor rules.")
    seen_by_classification: "Field[bool]" = Field(
        "The classification found this card (it sees only cards with a DRM node)."
    )
    chosen_by_classification: "Field[bool]" = Field(
        "The classification chose this card as the best GPU."
    )


def _cpu(wire: CpuDict) -> Cpu:
    return view(Cpu, wire)


def _gpus(wire: "list[GpuDict]") -> "tuple[Gpu, ...]":
    return tuple(view(Gpu, g) for g in wire)


class Inventory(_Mixed, shape=InventoryDict):
    """Every GPU and accelerator and the CPU, from one probe; see `dored.inventory()`."""

    __slots__ = ()
    cpu: "Field[Cpu]" = Field("The CPU.", view=_cpu)
    gpus: "Field[tuple[Gpu, ...]]" = Field("In slot order, as lspci lists them.", view=_gpus)
    gpus_listed: "Field[bool]" = Field(
        "False when the PCI bus exists but could not be listed: `gpus` may then be short."
    )


class GpuMemory(_Mixed, shape=GpuMemoryDict):
    """One device's video memory at the moment it was read; None where its driver does not
    tell (used and free also where they exceeded the total: an answer that contradicts itself).
    """

    __slots__ = ()
    slot: "Field[str]" = Field('The PCI slot, "0000:03:00.0", as `Inventory.gpus` lists it.')
    total_bytes: "Field[int | None]" = Field(
        "Video memory in bytes: amdgpu's mem_info_vram_total, or NVML's total."
    )
    used_bytes: "Field[int | None]" = Field(
        "In use now: amdgpu's mem_info_vram_used, or NVML's used."
    )
    free_bytes: "Field[int | None]" = Field(
        "Free now: NVML's free, or for amdgpu the total less the used."
    )


def _gpu_memories(wire: "list[GpuMemoryDict]") -> "tuple[GpuMemory, ...]":
    return tuple(view(GpuMemory, g) for g in wire)


class PressureFigures(_Mixed, shape=PressureFiguresDict):
    """One line of a pressure file: how much of the time tasks stalled on a resource. Each
    figure is None where the kernel's line lacks it or it is malformed."""

    __slots__ = ()
    avg10: "Field[float | None]" = Field("Percent of the last 10 seconds.")
    avg60: "Field[float | None]" = Field("Percent of the last 60 seconds.")
    avg300: "Field[float | None]" = Field("Percent of the last 300 seconds.")
    total: "Field[int | None]" = Field("Microseconds in all, since boot or the cgroup's start.")


def _figures(wire: PressureFiguresDict) -> PressureFigures:
    return view(PressureFigures, wire)


class PressureStall(_Mixed, shape=PressureStallDict):
    """One resource's pressure: `some` (at least one task waited) and `full` (every non-idle
    task did at once)."""

    __slots__ = ()
    some: "Field[PressureFigures]" = Field("At least one task waited.", view=_figures)
    full: "Field[PressureFigures]" = Field("Every non-idle task waited at once.", view=_figures)


def _stall(wire: "PressureStallDict | None") -> "PressureStall | None":
    return None if wire is None else view(PressureStall, wire)


class PressureScope(_Mixed, shape=PressureScopeDict):
    """The pressure on the CPU, memory and I/O of one scope; a resource is None where its file
    cannot be read."""

    __slots__ = ()
    cpu: "Field[PressureStall | None]" = Field("Waiting for a CPU.", view=_stall)
    memory: "Field[PressureStall | None]" = Field("Waiting for memory (reclaim).", view=_stall)
    io: "Field[PressureStall | None]" = Field("Waiting for I/O.", view=_stall)


def _scope(wire: "PressureScopeDict | None") -> "PressureScope | None":
    return None if wire is None else view(PressureScope, wire)


class Pressure(_Mixed, shape=PressureDict):
    """Pressure stall information now (the kernel's PSI): the machine's and that of this
    process's cgroup."""

    __slots__ = ()
    machine: "Field[PressureScope | None]" = Field(
        "The whole machine's, /proc/pressure; each resource None on a kernel without PSI.",
        view=_scope,
    )
    cgroup: "Field[PressureScope | None]" = Field(
        "This process's cgroup's on the unified (v2) hierarchy; None where there is none.",
        view=_scope,
    )


def _pressure(wire: "PressureDict | None") -> "Pressure | None":
    return None if wire is None else view(Pressure, wire)


class AvailableMemory(_Mixed, shape=AvailableDict):
    """The memory free now, from one probe, and the pressure now when asked; see
    `dored.available_memory()`.

    A snapshot: unlike the facts, it changes from one moment to the next. Figures are None
    where the source does not tell, never a guess.
    """

    __slots__ = ()
    machine_bytes: "Field[int | None]" = Field(
        "RAM the machine has available now: the kernel's MemAvailable (at most MemTotal and "
        "the machine's RAM); None on kernels before 3.14, which do not write it."
    )
    process_bytes: "Field[int | None]" = Field(
        "RAM this process can take now: the smaller of `machine_bytes` and "
        "`cgroup_headroom_bytes`; None when `machine_bytes` is, and when a cgroup memory limit "
        "is there but could not be read."
    )
    cgroup_headroom_bytes: "Field[int | None]" = Field(
        "The least RAM left below a cgroup memory limit on this process's way to the root "
        "(the tighter of memory.max and memory.high less that cgroup's usage, 0 when over "
        "it); None without a limit, or with one that could not be read."
    )
    gpus: "Field[tuple[GpuMemory, ...]]" = Field(
        "Each display and accelerator device on the PCI bus, in slot order.", view=_gpu_memories
    )
    pressure: "Field[Pressure | None]" = Field(
        "The pressure on the CPU, memory and I/O now, when asked (`pressure=True`); else None.",
        view=_pressure,
    )
