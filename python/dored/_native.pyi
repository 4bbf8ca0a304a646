"""The dored package's private native half (built from the same core as _dored)."""

from typing import type_check_only

from dored._wire import FactsDict, ProbeAnswer, ReportDict

# A session with the NVIDIA library (open_session()), for probe(session=...): a capsule.
@type_check_only
class NvmlSession: ...

__version__: str
# Each wire record's field names, in order, by the record's name ("facts", "report", "gpu", ...).
FIELDS: dict[str, tuple[str, ...]]
# The names the usable view's limits can have, in their order.
LIMITS: tuple[str, ...]
# Where a capture keeps the lines of the name databases that named its devices.
CAPTURED_PCI_IDS: str
CAPTURED_AMDGPU_IDS: str

# _dored's functions and answers, for where _dored does not load.
def detect_dored_word() -> str: ...
def detect_dored() -> tuple[str, str]: ...
def detect_hw_facts() -> FactsDict: ...
def probe(
    usable: bool = False,
    inventory: bool = False,
    available: bool = False,
    root: str | None = None,
    pci_ids: str | None = None,
    amdgpu_ids: str | None = None,
    nvml_library: str | None = None,
    record: bool = False,
    pressure: bool = False,
    session: NvmlSession | None = None,
) -> ProbeAnswer: ...
def open_session(nvml_library: str | None = None) -> NvmlSession: ...
def close_session(session: NvmlSession) -> None: ...
def classify(facts: FactsDict) -> ReportDict: ...
