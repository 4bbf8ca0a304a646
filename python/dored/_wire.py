"""The wire form: the dicts `dored --json` prints, the one form the package works in.

Every fact and field name is written here once, as the shapes below; the lists of names the
code walks are taken from them. The native half's tuples become wire dicts here and nowhere
else: the command renders them, and the API's records (dored._records) are typed views of them.

Costs the command's start little: no enum, typing or json at run time.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypedDict, TypeVar
    from typing import cast as cast

    from typing_extensions import NotRequired

    _T = TypeVar("_T")
else:
    # At run time a shape is a plain class: only its annotations, the field names in order, are
    # read. Type checkers see the TypedDict.
    TypedDict = object

    def cast(_type, value):
        return value


# Caste words, by caste number.
CASTES = ("Mini", "User", "Developer", "Workstation", "Rig")
# The limits the usable view can name.
LIMITS = ("cpu_affinity", "cpu_quota", "memory_limit")
# GPU kinds by number: the label value for metrics and labels, the words for people.
GPU_KINDS = (
    ("none", "none"),
    ("integrated", "integrated"),
    ("unified", "unified memory"),
    ("discrete", "discrete"),
)


class FactsDict(TypedDict):
    """The eight facts, in the native record's field order."""

    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: int
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool


class UsableDict(TypedDict):
    dored: str
    reason: str
    facts: FactsDict
    limits: list[str]


class ReportDict(TypedDict):
    dored: str
    reason: str
    facts: FactsDict
    usable: "NotRequired[UsableDict]"


class CpuDict(TypedDict):
    model_names: "list[str | None]"
    vendor: "str | None"
    sockets: "int | None"
    cores: "int | None"
    threads: "int | None"
    performance_cores: "int | None"
    efficiency_cores: "int | None"
    # What every CPU has (format 5): the x86-64 level, None off x86-64; the kernel's flag names.
    x86_64_level: "int | None"
    extensions: "list[str]"


class GpuDict(TypedDict):
    slot: str
    kind: str
    vendor_id: int
    device_id: int
    subsystem_vendor_id: int
    subsystem_device_id: int
    revision: int
    class_code: int
    vendor_name: "str | None"
    device_name: "str | None"
    subsystem_name: "str | None"
    product_name: "str | None"
    driver: "str | None"
    driver_version: "str | None"
    # The compute targets: NVIDIA's CUDA driver version and compute capability, AMD's gfx target.
    cuda_driver_version: "str | None"
    compute_capability: "str | None"
    gfx_target: "str | None"
    numa_node: "int | None"
    drm_card: "str | None"
    vram_bytes: "int | None"
    is_discrete: bool
    seen_by_classification: bool
    chosen_by_classification: bool


class InventoryDict(TypedDict):
    cpu: CpuDict
    gpus: list[GpuDict]
    # False when /sys/bus/pci/devices exists but could not be listed: the GPUs may be short.
    gpus_listed: bool


class GpuMemoryDict(TypedDict):
    slot: str
    total_bytes: "int | None"
    used_bytes: "int | None"
    free_bytes: "int | None"


class AvailableDict(TypedDict):
    """The memory free now: a snapshot, unlike the facts."""

    # MemAvailable, at most MemTotal; None where the kernel does not write it.
    machine_bytes: "int | None"
    # The smaller of that and the cgroup headroom; None when machine_bytes is.
    process_bytes: "int | None"
    # The least left below a cgroup memory limit on the process's path; None without a limit.
    cgroup_headroom_bytes: "int | None"
    gpus: list[GpuMemoryDict]


def keys(shape: type) -> "tuple[str, ...]":
    """A shape's keys in their order."""
    return tuple(shape.__annotations__)


FACTS = keys(FactsDict)
_CPU = keys(CpuDict)
_GPU = keys(GpuDict)
_GPU_MEMORY = keys(GpuMemoryDict)
_AVAILABLE = keys(AvailableDict)


if TYPE_CHECKING:
    # What the native half (dored._native) returns: tuples in the shapes' field order.
    FactsTuple = tuple[int, int, int, int, int, bool, bool, bool]
    # Caste number, reason, facts, limit names.
    UsableTuple = tuple[int, str, FactsTuple, list[str]]
    # Caste number, reason, facts, and what this process may use (None when not asked).
    ReportTuple = tuple[int, str, FactsTuple, UsableTuple | None]
    CpuTuple = tuple[
        tuple[str | None, ...],
        str | None,
        int | None,
        int | None,
        int | None,
        int | None,
        int | None,
        int | None,
        list[str],
    ]
    GpuTuple = tuple[
        str,
        str,
        int,
        int,
        int,
        int,
        int,
        int,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        int | None,
        str | None,
        int | None,
        bool,
        bool,
        bool,
    ]
    # The CPU, the GPUs, and whether the PCI bus was listed.
    InventoryTuple = tuple[CpuTuple, tuple[GpuTuple, ...], bool]
    GpuMemoryTuple = tuple[str, int | None, int | None, int | None]
    # The machine's, the process's and the cgroup's bytes, and each GPU's memory.
    AvailableTuple = tuple[int | None, int | None, int | None, tuple[GpuMemoryTuple, ...]]


if TYPE_CHECKING:
    from collections.abc import Callable, Iterable

    # Each shape's dict, from its values in field order.
    _facts: Callable[[FactsTuple], FactsDict]
    _cpu: Callable[[Iterable[tuple[str, object]]], CpuDict]
    _gpu: Callable[[Iterable[tuple[str, object]]], GpuDict]
    _gpu_memory: Callable[[Iterable[tuple[str, object]]], GpuMemoryDict]
    _available: Callable[[Iterable[tuple[str, object]]], AvailableDict]
else:

    def _display(names):
        # A dict display over the values by position, written out from the names as
        # collections.namedtuple writes its code: every detect() makes one or two, and a
        # display takes a third less time than dict(zip(names, values)).
        pairs = ", ".join(f"{name!r}: values[{i}]" for i, name in enumerate(names))
        return eval(f"lambda values: {{{pairs}}}")

    _facts = _display(FACTS)
    _cpu = _gpu = _gpu_memory = _available = dict


def facts_from_native(t: "FactsTuple") -> FactsDict:
    return _facts(t)


def facts_to_native(facts: FactsDict) -> "FactsTuple":
    """The facts as the native classify() takes them, in field order."""
    values = cast("dict[str, int | bool]", facts)
    return cast("FactsTuple", tuple(values[name] for name in FACTS))


def report_from_native(t: "ReportTuple") -> ReportDict:
    """A native report (detect()'s) in its wire form."""
    report: ReportDict = {"dored": CASTES[t[0]], "reason": t[1], "facts": _facts(t[2])}
    u = t[3]
    if u is not None:
        report["usable"] = {
            "dored": CASTES[u[0]],
            "reason": u[1],
            "facts": _facts(u[2]),
            "limits": u[3],
        }
    return report


def inventory_from_native(t: "InventoryTuple") -> InventoryDict:
    """A native inventory in its wire form: names as strings or None, ids as numbers."""
    cpu = _cpu(zip(_CPU, t[0]))
    cpu["model_names"] = list(t[0][0])
    return {"cpu": cpu, "gpus": [_gpu(zip(_GPU, g)) for g in t[1]], "gpus_listed": t[2]}


def available_from_native(t: "AvailableTuple") -> AvailableDict:
    """A native snapshot of the memory free now in its wire form."""
    available = _available(zip(_AVAILABLE, t))
    available["gpus"] = [_gpu_memory(zip(_GPU_MEMORY, g)) for g in t[3]]
    return available
