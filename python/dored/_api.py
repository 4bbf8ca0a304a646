"""detect, probe, classify, inventory, available_memory and labels: the native core reached
from Python, its answers as records."""

import os

from dored import _native
from dored._records import AvailableMemory, Facts, FactsError, Inventory, Report, view, wire_of
from dored._render import PREFIX, check_prefix, key, label_pairs
from dored._wire import cast

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from dored._wire import AvailableDict, FactsDict, InventoryDict, ReportDict


def root_folder(root: "str | os.PathLike[str] | None") -> "str | None":
    """The machine folder `root` names, for the native probe: None for this machine. Raises
    NotADirectoryError when it is not a folder."""
    if root is None:
        return None
    path = os.fspath(root)
    if not os.path.isdir(path):
        import errno

        raise NotADirectoryError(errno.ENOTDIR, "not a folder", path)
    return path


_probe = _native.probe


def probe(*, root: "str | os.PathLike[str] | None" = None) -> Facts:
    """Probe this machine once and return its facts.

    Other Python threads keep running meanwhile: the probe (files, the GPU scan, the NVIDIA
    library) runs without the interpreter lock. Raises `RuntimeError` when /sys/class/drm
    exists but cannot be read, `MemoryError` when memory runs out.

    `root` answers for a machine folder instead (a `dored --capture`, or one of the tests'
    machines): its files, and its seams.json for what is not a file; nothing of this machine is
    asked. It raises `NotADirectoryError` when it is not a folder, `ValueError` when its
    seams.json is malformed. The same holds for every call here that takes a root.
    """
    return view(Facts, _probe(root=root_folder(root))[0]["facts"])


def classify(facts: "Facts | Mapping[str, object]") -> Report:
    """Classify facts you already have: another machine's, or a "what if".

    `facts` is a `Facts` or a mapping of the eight facts (such as `Facts.to_dict()` or the
    "facts" of `dored --json`). Bad input raises `FactsError` naming the key. Nothing is
    probed, and the report has no `usable` part.
    """
    if not isinstance(facts, Facts):
        facts = Facts.from_dict(facts)
    wire: FactsDict = cast("FactsDict", wire_of(facts))
    return view(Report, _native.classify(wire))


def detect(*, usable: bool = True, root: "str | os.PathLike[str] | None" = None) -> Report:
    """Probe this machine once and classify it; the same answer as `_dored.detect_dored()`.

    `usable` in the report is what this process may use of the machine (its CPU affinity, CPU
    quota and memory limit), classified by the same rules; `usable=False` skips that part and
    leaves it None. Like `probe()`, it lets other Python threads run during the probe.
    """
    if root is None:
        return view(Report, _probe(usable)[0])
    return view(Report, _probe(usable, root=root_folder(root))[0])


def inventory(*, root: "str | os.PathLike[str] | None" = None) -> Inventory:
    """Every GPU and accelerator on the PCI bus, and the CPU, with their names.

    Beside the classification, not part of it: each GPU says whether the classification saw
    it (it sees only cards with a DRM node) and which one it chose. Names come from the PCI ids
    database (the file named by $DORED_PCI_IDS, else /usr/share/hwdata/pci.ids, else
    /usr/share/misc/pci.ids), libdrm's amdgpu.ids and NVIDIA's management library, which is
    asked once, and only when an NVIDIA device is present. Like `probe()`, other Python threads
    keep running meanwhile. `detect()` and `probe()` do none of this.
    """
    found: InventoryDict | None = _probe(inventory=True, root=root_folder(root))[1]
    return view(Inventory, cast("InventoryDict", found))


def available_memory(
    *, root: "str | os.PathLike[str] | None" = None, pressure: bool = False
) -> AvailableMemory:
    """The memory free now: RAM for the machine and for this process, and each GPU's video
    memory.

    A snapshot, read afresh on every call: `machine_bytes` is the kernel's MemAvailable,
    `process_bytes` the smaller of that and the headroom below the tightest cgroup memory limit
    on the process's way to the root (v2 memory.max less memory.current, v1
    memory.limit_in_bytes less memory.usage_in_bytes), and `gpus` each device's total, used and
    free video memory by PCI slot (amdgpu's mem_info_vram_used; NVIDIA's management library,
    asked once, and only when an NVIDIA device is present). None where a source does not tell.
    Like `probe()`, other Python threads keep running meanwhile. `detect()`, `probe()` and
    `inventory()` read none of this.

    `pressure=True` also reads the pressure on the CPU, memory and I/O now (the kernel's PSI):
    the machine's, /proc/pressure/{cpu,memory,io}, and that of this process's cgroup on the
    unified hierarchy, in `pressure`; else it is None. A program that polls this should hold a
    `dored.session()`, which keeps the NVIDIA library loaded between calls.
    """
    found: AvailableDict | None = _probe(available=True, root=root_folder(root), pressure=pressure)[
        2
    ]
    return view(AvailableMemory, cast("AvailableDict", found))


class Session:
    """A session for polling the memory free now: it keeps the NVIDIA library loaded and
    initialised from the first snapshot to `close()` (or the end of a `with` block, or of the
    program), where `available_memory()` alone loads, initialises and shuts it down every
    time. Its answers are `available_memory()`'s.

        with dored.session() as session:
            while True:
                free = [gpu.free_bytes for gpu in session.available_memory().gpus]

    Snapshots from several threads take turns. A library that fails mid-session leaves that
    snapshot's GPU figures None, and the next snapshot starts a clean session. A forked child
    opens its own and never shuts its parent's down.
    """

    __slots__ = ("__weakref__", "_closer", "_held")

    def __init__(self) -> None:
        import weakref

        held = _native.open_session()
        self._held = held
        # At exit too, and at most once; the capsule shuts down on its own when it goes.
        self._closer = weakref.finalize(self, _native.close_session, held)

    def available_memory(self, *, pressure: bool = False) -> AvailableMemory:
        """The memory free now, as `dored.available_memory()`, through this session."""
        found: AvailableDict | None = _probe(available=True, pressure=pressure, session=self._held)[
            2
        ]
        return view(AvailableMemory, cast("AvailableDict", found))

    def close(self) -> None:
        """Shuts the NVIDIA library down now; a later snapshot opens it again."""
        self._closer()
        import weakref

        self._closer = weakref.finalize(self, _native.close_session, self._held)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def session() -> Session:
    """A `Session`: `available_memory()` in a loop without loading the NVIDIA library each time."""
    return Session()


def labels(
    report: "Report | None" = None,
    *,
    usable: bool = False,
    prefix: str = PREFIX,
    inventory: "Inventory | None" = None,
    root: "str | os.PathLike[str] | None" = None,
) -> dict[str, str]:
    """This machine's node labels as {key: value}, each valid as a Kubernetes and a Ray label.

        >>> dored.labels()
        {'feature.node.kubernetes.io/dored-caste': 'User',
         'feature.node.kubernetes.io/dored-rank': '1', ...}

    Without arguments, one probe reads the report and the inventory (`dored.detect()` and
    `dored.inventory()` in one, with one session of the NVIDIA library). A given `report` (one
    from `classify()`, say) has no GPU count unless `inventory` comes with it, from the same
    machine: a count is never guessed, nor given when the PCI bus could not be listed. Labels
    describe the node, so they come from the machine's view; `usable=True` takes what this
    process may use instead, for a node process that itself runs inside the limits (a Ray node
    in a container); the GPUs are the machine's in both. `prefix` is the keys' DNS subdomain,
    "" for bare names. Raises `ValueError` for a bad prefix, or for `usable=True` with a report
    that has no usable part. `root` reads a machine folder instead of this machine (`probe()`),
    when no `report` is given.
    """
    check_prefix(prefix)
    report_wire: ReportDict
    inventory_wire: InventoryDict | None = None
    if report is not None:
        report_wire = cast("ReportDict", wire_of(report))
        if inventory is not None:
            inventory_wire = cast("InventoryDict", wire_of(inventory))
    else:
        # The machine's, or the folder's: one probe for both where none was given.
        report_wire, inventory_wire, _, _ = _probe(
            usable, inventory is None, root=root_folder(root)
        )
        if inventory is not None:
            inventory_wire = cast("InventoryDict", wire_of(inventory))
    found = label_pairs(report_wire, usable, inventory_wire)
    return {key(prefix, name): value for name, value in found}


__all__ = [
    "FactsError",
    "Session",
    "available_memory",
    "classify",
    "detect",
    "inventory",
    "labels",
    "probe",
    "session",
]
