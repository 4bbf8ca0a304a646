"""The dored package's private native half (built from the same core as _dored)."""

from typing import Literal, overload

from dored._wire import AvailableTuple, FactsDict, FactsTuple, InventoryTuple, ReportTuple

__version__: str

# _dored's functions and answers, for where _dored does not load.
def detect_dored_word() -> str: ...
def detect_dored() -> tuple[str, str]: ...
def detect_hw_facts() -> FactsDict: ...
def probe() -> FactsTuple: ...
@overload
def detect_with_inventory(
    usable: bool = True, available: Literal[False] = False
) -> tuple[ReportTuple, InventoryTuple]: ...
@overload
def detect_with_inventory(
    usable: bool, available: Literal[True]
) -> tuple[ReportTuple, InventoryTuple, AvailableTuple]: ...
@overload
def detect_with_inventory(
    *, available: Literal[True]
) -> tuple[ReportTuple, InventoryTuple, AvailableTuple]: ...
def available_memory(root: str = "", nvml_library: str | None = None) -> AvailableTuple: ...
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
