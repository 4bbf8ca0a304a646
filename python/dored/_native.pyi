"""The dored package's private native half (built from the same core as _dored)."""

__version__: str

# Field order of the facts record.
FactsTuple = tuple[int, int, int, int, int, bool, bool, bool]
# Caste number, reason, facts, limit names.
UsableTuple = tuple[int, str, FactsTuple, list[str]]
# Caste number, reason, facts, and what this process may use (None when not probed).
ReportTuple = tuple[int, str, FactsTuple, UsableTuple | None]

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
