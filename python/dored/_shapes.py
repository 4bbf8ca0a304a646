"""The JSON shapes of a report, for type checkers (dored._names makes them)."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NotRequired, TypedDict

    class FactsDict(TypedDict):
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
        usable: NotRequired[UsableDict]
