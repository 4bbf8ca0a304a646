"""Node labels for schedulers: one set, rendered for node-feature-discovery, Ray and Slurm.

Keys and values keep to the Kubernetes label rules, which Ray shares, so the one set serves
both as it is. Slurm features cannot compare, so they carry the class and every class below it.
"""

from dored._names import CASTES, GPU_KINDS

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._inventory import Inventory
    from dored._model import Report
    from dored._shapes import ReportDict

# node-feature-discovery publishes this namespace without extra master configuration, and Ray
# takes any prefix but its own.
PREFIX = "feature.node.kubernetes.io"
# Every label's name starts with this, so that one selector prefix finds them all.
NAME = "dored-"

_GIB = 1 << 30
# PCI display devices, whatever their subclass. Processing accelerators count only with a DRM
# card node (AMD's Instinct cards): NPUs and inference cards have none.
_DISPLAY_KINDS = ("vga", "3d", "display")
_DNS_LABEL = "[a-z0-9]([-a-z0-9]*[a-z0-9])?"


def check_prefix(prefix: str) -> str:
    """The prefix itself when it is a DNS subdomain (or empty, for bare names); else ValueError."""
    if prefix:
        import re

        if len(prefix) > 253 or not re.fullmatch(rf"{_DNS_LABEL}(\.{_DNS_LABEL})*", prefix):
            raise ValueError(
                f"not a label prefix: {prefix!r} (a DNS subdomain such as example.com, "
                "lowercase, at most 253 characters)"
            )
    return prefix


def gpu_count(inventory: "Inventory", gpu_kind: int) -> "int | None":
    """How many GPUs the inventory lists, or None where it cannot tell.

    A GPU is a display device on the PCI bus, or an accelerator that has a DRM card node.
    `gpu_kind` is the classification's, from the same probe. The inventory sees only the PCI
    bus: when the classification chose a card that is not on it (one built into an ARM
    system-on-chip), the count would be short, so it is unknown instead. 0 is a count: the bus
    was read and the classification found no card either.
    """
    if gpu_kind and not any(gpu.chosen_by_classification for gpu in inventory.gpus):
        return None
    return sum(1 for g in inventory.gpus if g.kind in _DISPLAY_KINDS or g.drm_card is not None)


def pairs(
    rank: int,
    ram_bytes: int,
    physical_cores: int,
    logical_threads: int,
    gpu_kind: int,
    vram_bytes: int,
    gpus: "int | None" = None,
) -> list[tuple[str, str]]:
    """The labels as (name, value), names without prefix. What the probe did not find is left
    out rather than written as 0 (a node without a label matches no Gt or Lt): cores, threads
    or VRAM of 0, and `gpus` None, for facts without an inventory. A GPU count of 0 was
    measured, so it is written (`dored-gpus Lt 1` selects the nodes without one)."""
    found = [
        ("caste", CASTES[rank]),
        ("rank", str(rank)),
        ("ram-gib", str(ram_bytes // _GIB)),
        ("cores", str(physical_cores) if physical_cores else ""),
        ("threads", str(logical_threads) if logical_threads else ""),
        ("gpus", "" if gpus is None else str(gpus)),
        ("gpu-kind", GPU_KINDS[gpu_kind][0]),
        # Whole GiB, rounded down, like the RAM: Gt and Lt compare integers.
        ("gpu-vram-gib", str(vram_bytes // _GIB) if vram_bytes else ""),
    ]
    return [(NAME + name, value) for name, value in found if value]


def key(prefix: str, name: str) -> str:
    return f"{prefix}/{name}" if prefix else name


def from_report(
    report: "ReportDict", usable: bool, inventory: "Inventory | None" = None
) -> list[tuple[str, str]]:
    """The labels of a report in its JSON shape: the machine's view, or the usable one. The
    GPU count comes from the inventory of the same probe, and is left out without one."""
    view = report.get("usable") if usable else report
    if view is None:
        raise ValueError("no usable view: these facts were read from a file, not probed")
    facts = view["facts"]
    return pairs(
        CASTES.index(view["dored"]),
        facts["ram_bytes"],
        facts["physical_cores"],
        facts["logical_threads"],
        facts["gpu_kind"],
        facts["vram_bytes"],
        None if inventory is None else gpu_count(inventory, report["facts"]["gpu_kind"]),
    )


def labels(
    report: "Report | None" = None,
    *,
    usable: bool = False,
    prefix: str = PREFIX,
    inventory: "Inventory | None" = None,
) -> dict[str, str]:
    """This machine's node labels as {key: value}, each valid as a Kubernetes and a Ray label.

        >>> dored.labels()
        {'feature.node.kubernetes.io/dored-caste': 'User',
         'feature.node.kubernetes.io/dored-rank': '1', ...}

    Without arguments, one probe reads the report and the inventory (`dored.detect()` and
    `dored.inventory()` in one, with one session of the NVIDIA library). A given `report` (one
    from `classify()`, say) has no GPU count unless `inventory` comes with it, from the same
    machine: a count is never guessed. Labels describe the node, so they come from the
    machine's view; `usable=True` takes what this process may use instead, for a node process
    that itself runs inside the limits (a Ray node in a container); the GPUs are the machine's
    in both. `prefix` is the keys' DNS subdomain, "" for bare names. Raises `ValueError` for a
    bad prefix, or for `usable=True` with a report that has no usable part.
    """
    check_prefix(prefix)
    if report is None:
        from dored import _native
        from dored._model import report_from_native

        if inventory is None:
            from dored._inventory import inventory_from_native

            native_report, native_inventory = _native.detect_with_inventory(usable)
            inventory = inventory_from_native(native_inventory)
        else:
            native_report = _native.detect(usable)
        report = report_from_native(native_report)
    if usable:
        if report.usable is None:
            raise ValueError("no usable view: this report was classified, not probed")
        caste, facts = report.usable.caste, report.usable.facts
    else:
        caste, facts = report.caste, report.facts
    found = pairs(
        int(caste),
        facts.ram_bytes,
        facts.physical_cores,
        facts.logical_threads,
        int(facts.gpu_kind),
        facts.vram_bytes,
        None if inventory is None else gpu_count(inventory, int(report.facts.gpu_kind)),
    )
    return {key(prefix, name): value for name, value in found}


def nfd(found: "list[tuple[str, str]]", prefix: str, reason: str, view: str) -> str:
    """A node-feature-discovery features.d file: key=value lines and comments.

    The reason is free text, not a label value: it goes in as a feature that is not a label
    (`# +no-label` covers the one line after it), for NodeFeatureRules to match on.
    """
    from dored._native import __version__

    lines = [
        f"# dored {__version__}: this node's hardware class and facts ({view} view)",
        "# +no-label",
        f"{key(prefix, NAME + 'reason')}={' '.join(reason.split())}",
    ]
    lines += [f"{key(prefix, name)}={value}" for name, value in found]
    return "\n".join(lines) + "\n"


def ray(found: "list[tuple[str, str]]", prefix: str) -> str:
    """A labels file for `ray start --labels-file`: a JSON object (so YAML) of strings."""
    import json

    return json.dumps({key(prefix, name): value for name, value in found}, indent=2) + "\n"


def slurm(found: "list[tuple[str, str]]") -> str:
    """A node's Features= for slurm.conf or `slurmd -Z --conf`: the class, and a dored_ge_*
    feature for it and each class below, so --constraint=dored_ge_developer means Developer or
    better. The counts and sizes stay out: a feature cannot compare, so one per value would
    match only that value (Slurm counts GPUs itself, as gres)."""
    rank = int(dict(found)[NAME + "rank"])
    features = [f"dored_{CASTES[rank].lower()}"]
    features += [f"dored_ge_{word.lower()}" for word in CASTES[: rank + 1]]
    return "Features=" + ",".join(features) + "\n"
