"""The shapes of a report, for type checkers: the native module's tuples and the JSON that
dored._names makes of them."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypedDict

    from typing_extensions import NotRequired

    # Field order of the facts record.
    FactsTuple = tuple[int, int, int, int, int, bool, bool, bool]
    # Caste number, reason, facts, limit names.
    UsableTuple = tuple[int, str, FactsTuple, list[str]]
    # Caste number, reason, facts, and what this process may use (None when not probed).
    ReportTuple = tuple[int, str, FactsTuple, UsableTuple | None]

    # Model names, vendor, sockets, cores, threads, performance cores, efficiency cores.
    CpuTuple = tuple[
        tuple[str | None, ...],
        str | None,
        int | None,
        int | None,
        int | None,
        int | None,
        int | None,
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
    # The CPU, the GPUs, and whether the PCI bus was listed (else the GPUs may be short).
    InventoryTuple = tuple[CpuTuple, tuple[GpuTuple, ...], bool]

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
