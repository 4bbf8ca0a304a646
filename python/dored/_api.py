"""detect, probe and classify: the native core reached from Python."""

from dored import _native
from dored._model import Caste, Facts, FactsError, Report, facts_from_native, report_from_native

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from dored._inventory import Inventory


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


def inventory() -> "Inventory":
    """Every GPU and accelerator on the PCI bus, and the CPU, with their names.

    Beside the classification, not part of it: each GPU says whether the classification saw
    it (it sees only cards with a DRM node) and which one it chose. Names come from the PCI ids
    database (the file named by $DORED_PCI_IDS, else /usr/share/hwdata/pci.ids, else
    /usr/share/misc/pci.ids), libdrm's amdgpu.ids and NVIDIA's management library, which is
    asked once, and only when an NVIDIA device is present. Like `probe()`, other Python threads
    keep running meanwhile. `detect()` and `probe()` do none of this.
    """
    from dored._inventory import inventory_from_native

    return inventory_from_native(_native.inventory())


__all__ = ["FactsError", "classify", "detect", "inventory", "probe"]
