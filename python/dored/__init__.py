"""Dored: sorts a Linux machine into Mini < User < Developer < Workstation < Rig.

    >>> import dored
    >>> report = dored.detect()          # one probe of this machine
    >>> report.caste >= dored.Caste.Developer
    >>> dored.classify(report.facts.replace(vram_bytes=24 << 30)).caste   # what if

The command is `dored` (or `python -m dored`). The rules live in the native core, shared
with the `_dored` extension module.
"""

from dored._api import classify, detect, probe
from dored._model import Caste, Facts, FactsError, GpuKind, Report, Usable
from dored._native import __version__

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _dored import detect_dored, detect_dored_word, detect_hw_facts

_DORED_NAMES = ("detect_dored", "detect_dored_word", "detect_hw_facts")


def __getattr__(name: str) -> object:
    # The earlier API re-exported _dored's functions; load that module only when asked.
    if name in _DORED_NAMES:
        import _dored

        return getattr(_dored, name)
    raise AttributeError(f"module 'dored' has no attribute {name!r}")


__all__ = [
    "Caste",
    "Facts",
    "FactsError",
    "GpuKind",
    "Report",
    "Usable",
    "__version__",
    "classify",
    "detect",
    "detect_dored",
    "detect_dored_word",
    "detect_hw_facts",
    "probe",
]
