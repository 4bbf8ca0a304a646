"""detect, probe and classify: the native core reached from Python."""

from dored import _native
from dored._model import Caste, Facts, FactsError, Report, facts_from_native, report_from_native

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping


def probe() -> Facts:
    """Probe this machine once and return its facts.

    Other Python threads keep running meanwhile: the probe (files, the GPU scan, the NVIDIA
    library) runs without the interpreter lock. Raises `RuntimeError` when /sys/class/drm
    exists but cannot be read, `MemoryError` when memory runs out.
    """
    return facts_from_native(_native.probe())


def _classified(facts: Facts) -> tuple[Caste, str]:
    number, reason = _native.classify(*facts.native())
    return Caste(number), reason


def classify(facts: "Facts | Mapping[str, object]") -> Report:
    """Classify facts you already have: another machine's, or a "what if".

    `facts` is a `Facts` or a mapping of the eight facts (such as `Facts.to_dict()` or the
    "facts" of `dored --json`). Bad input raises `FactsError` naming the key. Nothing is
    probed, and the report has no `usable` part.
    """
    if not isinstance(facts, Facts):
        facts = Facts.from_dict(facts)
    caste, reason = _classified(facts)
    return Report(caste, reason, facts)


def detect(*, usable: bool = True) -> Report:
    """Probe this machine once and classify it; the same answer as `_dored.detect_dored()`.

    `usable` in the report is what this process may use of the machine (its CPU affinity, CPU
    quota and memory limit), classified by the same rules; `usable=False` skips that part and
    leaves it None. Like `probe()`, it lets other Python threads run during the probe.
    """
    return report_from_native(_native.detect(usable))


__all__ = ["FactsError", "classify", "detect", "probe"]
