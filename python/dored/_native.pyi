"""The dored package's private native half (built from the same core as _dored)."""

from typing import TypedDict, type_check_only

from typing_extensions import NotRequired

__version__: str

@type_check_only
class FactsDict(TypedDict):
    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: int
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool

@type_check_only
class UsableDict(TypedDict):
    dored: str
    reason: str
    facts: FactsDict
    limits: list[str]

@type_check_only
class ReportDict(TypedDict):
    dored: str
    reason: str
    facts: FactsDict
    usable: NotRequired[UsableDict]

# Field order of the facts record.
FactsTuple = tuple[int, int, int, int, int, bool, bool, bool]
# Caste number, reason, facts, limit names.
UsableTuple = tuple[int, str, FactsTuple, list[str]]
# Caste number, reason, facts, and what this process may use (None when not probed).
ReportTuple = tuple[int, str, FactsTuple, UsableTuple | None]

# Model names, vendor, sockets, cores, threads, performance cores, efficiency cores.
CpuTuple = tuple[
    tuple[str | None, ...], str | None, int | None, int | None, int | None, int | None, int | None
]
# The fields of dored.Gpu, in order.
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
    int | None,
    str | None,
    int | None,
    bool,
    bool,
    bool,
]
InventoryTuple = tuple[CpuTuple, tuple[GpuTuple, ...]]

# _dored's functions and answers, for where _dored does not load.
def detect_dored_word() -> str: ...
def detect_dored() -> tuple[str, str]: ...
def detect_hw_facts() -> FactsDict: ...
def probe() -> FactsTuple: ...
def detect_with_inventory(usable: bool = True) -> tuple[ReportTuple, InventoryTuple]: ...
def inventory(
    root: str = "",
    pci_ids: str | None = None,
    amdgpu_ids: str | None = None,
    nvml_library: str | None = None,
) -> InventoryTuple: ...
def detect(usable: bool = True) -> ReportTuple: ...
def classify(
    ram_bytes: int,
    physical_cores: int,
    logical_threads: int,
    gpu_kind: int,
    vram_bytes: int,
    has_discrete_gpu: bool,
    is_apple_silicon: bool,
    is_intel_arc: bool,
) -> tuple[int, str]: ...
