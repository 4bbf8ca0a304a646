"""The dored package's private native half (built from the same core as _dored)."""

from dored._shapes import FactsTuple, ReportTuple

__version__: str

def probe() -> FactsTuple: ...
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
