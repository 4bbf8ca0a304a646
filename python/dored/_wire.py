"""The wire form: the dicts `dored --json` prints, the one form the package works in.

The native half builds these dicts itself, from its tables of each record's fields
(python/wire_fields.h); the shapes below are their types, which a test holds to the native
tables (`dored._native.FIELDS`), and the lists of names the package walks are taken from them.
The command renders the dicts, and the API's records (dored._records) are typed views of them.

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
    # The cgroup CPU quota as it is, quota / period (1.5); the logical CPUs round it up, as
    # nproc does. None without a quota.
    cpu_quota: "float | None"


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


class PressureFiguresDict(TypedDict):
    """One line of a pressure file; each figure None where it is missing or malformed."""

    avg10: "float | None"  # percent of the last 10 seconds
    avg60: "float | None"
    avg300: "float | None"
    total: "int | None"  # microseconds, in all


class PressureStallDict(TypedDict):
    some: PressureFiguresDict  # at least one task waited
    full: PressureFiguresDict  # every non-idle task did


class PressureScopeDict(TypedDict):
    cpu: "PressureStallDict | None"
    memory: "PressureStallDict | None"
    io: "PressureStallDict | None"


class PressureDict(TypedDict):
    # /proc/pressure; each resource None without PSI.
    machine: "PressureScopeDict | None"
    # The process's cgroup on the unified hierarchy; None where there is none to read.
    cgroup: "PressureScopeDict | None"


class AvailableDict(TypedDict):
    """The memory free now, and the pressure now: a snapshot, unlike the facts."""

    # MemAvailable, at most MemTotal and the machine's RAM; None where the kernel does not write
    # it.
    machine_bytes: "int | None"
    # The smaller of that and the cgroup headroom; None when machine_bytes is, or when a limit
    # could not be read.
    process_bytes: "int | None"
    # The least left below a cgroup memory limit on the process's path; None without a limit.
    cgroup_headroom_bytes: "int | None"
    gpus: list[GpuMemoryDict]
    # When asked (format 8): the pressure on the CPU, memory and I/O.
    pressure: "PressureDict | None"


def keys(shape: type) -> "tuple[str, ...]":
    """A shape's keys in their order."""
    return tuple(shape.__annotations__)


FACTS = keys(FactsDict)


class PathRecordDict(TypedDict):
    """One path a recorded probe reached, by its resolved path, and what each access found."""

    # How many times each access came: "open", "list", "stat", "readlink".
    counts: "dict[str, int]"
    # Opened: whether it was a regular file, and the bytes read.
    regular: "NotRequired[bool]"
    bytes: "NotRequired[bytes]"
    # Listed: (name, type) in the kernel's order, "dir", "reg", "lnk", ...; the error it stopped at.
    entries: "NotRequired[list[tuple[str, str]]]"
    list_error: "NotRequired[int]"
    # Examined with links followed: its type.
    type: "NotRequired[str]"


class CandidateDict(TypedDict):
    vendor_id: int
    device_id: int
    is_discrete: bool
    is_arc: bool
    vram_bytes: int


class RecordingDict(TypedDict):
    """What one recorded probe read (`dored --capture`)."""

    paths: "dict[str, PathRecordDict]"
    links: "dict[str, str]"
    missing: "dict[str, int]"
    outside: "dict[str, int]"
    seams: str
    gpu_candidates: "list[CandidateDict]"


if TYPE_CHECKING:
    # What the native half's probe() returns: the report, and each part asked for (else None).
    ProbeAnswer = tuple[
        ReportDict, "InventoryDict | None", "AvailableDict | None", "RecordingDict | None"
    ]
