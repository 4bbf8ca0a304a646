"""Node labels for schedulers: one set, rendered for node-feature-discovery, Ray and Slurm.

Keys and values keep to the Kubernetes label rules, which Ray shares, so the one set serves
both as it is. Slurm features cannot compare, so they carry the class and every class below it.
"""

from dored._names import CASTES, GPU_KINDS

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._model import Report
    from dored._native import ReportDict

# node-feature-discovery publishes this namespace without extra master configuration, and Ray
# takes any prefix but its own.
PREFIX = "feature.node.kubernetes.io"
# Every label's name starts with this, so that one selector prefix finds them all.
NAME = "dored-"

_GIB = 1 << 30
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


def pairs(
    rank: int,
    ram_bytes: int,
    physical_cores: int,
    logical_threads: int,
    gpu_kind: int,
    vram_bytes: int,
    gpus: "int | None" = None,
) -> list[tuple[str, str]]:
    """The labels as (name, value), names without prefix. A count the probe did not find (0)
    is left out rather than written as 0: a node without a label matches no Gt or Lt."""
    found = [
        ("caste", CASTES[rank]),
        ("rank", str(rank)),
        ("ram-gib", str(ram_bytes // _GIB)),
        ("cores", str(physical_cores) if physical_cores else ""),
        ("threads", str(logical_threads) if logical_threads else ""),
        ("gpus", "" if gpus is None else str(gpus)),
        ("gpu-kind", GPU_KINDS[gpu_kind]),
        # Whole GiB, rounded down, like the RAM: Gt and Lt compare integers.
        ("gpu-vram-gib", str(vram_bytes // _GIB) if vram_bytes else ""),
    ]
    return [(NAME + name, value) for name, value in found if value]


def key(prefix: str, name: str) -> str:
    return f"{prefix}/{name}" if prefix else name


def from_report(report: "ReportDict", usable: bool) -> list[tuple[str, str]]:
    """The labels of a report in its JSON shape: the machine's view, or the usable one."""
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
    )


def labels(
    report: "Report | None" = None, *, usable: bool = False, prefix: str = PREFIX
) -> dict[str, str]:
    """This machine's node labels as {key: value}, each valid as a Kubernetes and a Ray label.

        >>> dored.labels()
        {'feature.node.kubernetes.io/dored-caste': 'User',
         'feature.node.kubernetes.io/dored-rank': '1', ...}

    `report` defaults to a fresh `dored.detect()`. Labels describe the node, so they come from
    the machine's view; `usable=True` takes what this process may use instead, for a node
    process that itself runs inside the limits (a Ray node in a container). `prefix` is the
    keys' DNS subdomain, "" for bare names. Raises `ValueError` for a bad prefix, or for
    `usable=True` with a report that has no usable part (one from `classify()`).
    """
    check_prefix(prefix)
    if report is None:
        from dored._api import detect

        report = detect(usable=usable)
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
    better."""
    rank = int(dict(found)[NAME + "rank"])
    features = [f"dored_{CASTES[rank].lower()}"]
    features += [f"dored_ge_{word.lower()}" for word in CASTES[: rank + 1]]
    return "Features=" + ",".join(features) + "\n"
