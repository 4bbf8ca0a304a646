from typing import TypedDict, type_check_only

__version__: str

@type_check_only
class HwFacts(TypedDict):
    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: int  # 0 none, 1 integrated, 2 unified memory (Apple), 3 discrete
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool

def detect_dored_word() -> str: ...
def detect_dored() -> tuple[str, str]: ...
def detect_hw_facts() -> HwFacts: ...
