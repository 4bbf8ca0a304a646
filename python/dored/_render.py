"""Every output of the command, rendered from the wire form: the report for people, JSON,
Prometheus' text exposition, and node labels for node-feature-discovery, Ray and Slurm.

Each mode's renderer takes the same five things (the report, the inventory when the mode asked
for one, whether labels are of the usable view, the labels' prefix, and the memory free now when
the mode asked for it) and returns the text.
Nothing here imports json, re or the records on the common paths.
"""

from dored._wire import CASTES, GPU_KINDS, cast

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._wire import (
        AvailableDict,
        CpuDict,
        FactsDict,
        GpuDict,
        InventoryDict,
        PressureDict,
        PressureScopeDict,
        PressureStallDict,
        ReportDict,
        UsableDict,
    )

GIB = 1 << 30


# The report for people.


def _gib(count: int) -> str:
    return f"{count / GIB:.1f} GiB"


def _count(n: int) -> str:
    # The probe reports 0 for what it could not find, never a real count of zero.
    return str(n) if n else "unknown"


def _rows(facts: "FactsDict") -> list[tuple[str, str]]:
    # The classification counts either signal as a discrete card, so the report does too.
    if facts["has_discrete_gpu"] or facts["gpu_kind"] == 3:
        vram = _gib(facts["vram_bytes"]) if facts["vram_bytes"] else "unknown"
    else:
        vram = "-"
    return [
        ("RAM", _gib(facts["ram_bytes"])),
        (
            "cores / threads",
            f"{_count(facts['physical_cores'])} / {_count(facts['logical_threads'])}",
        ),
        ("GPU", GPU_KINDS[facts["gpu_kind"]][1] if 0 <= facts["gpu_kind"] < 4 else "unknown"),
        ("VRAM", vram),
        ("Intel Arc", "yes" if facts["is_intel_arc"] else "no"),
    ]


def describe(report: "ReportDict") -> str:
    """The class and reason, then the facts in human units. A part on what this process may
    use follows only when a limit narrows it."""
    rows = _rows(report["facts"])
    width = max(len(label) for label, _ in rows)
    lines = [f"{report['dored']}: {report['reason']}"]
    lines += [f"  {label:<{width}}  {value}" for label, value in rows]
    usable = report.get("usable")
    if usable is not None and usable["limits"]:
        # The GPU is the machine's either way; only RAM and CPUs narrow.
        lines += [
            "",
            f"limits: {', '.join(usable['limits'])}; this process may use",
            f"{usable['dored']}: {usable['reason']}",
        ]
        lines += [f"  {label:<{width}}  {value}" for label, value in _rows(usable["facts"])[:2]]
    return "\n".join(lines)


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def cpu_line(cpu: "CpuDict") -> str:
    """ "CPU: 12th Gen Intel(R) Core(TM) i5-1240P (GenuineIntel), 1 socket, 6 cores (2
    performance + 4 efficiency), 8 threads"; unknown parts are left out."""
    names = " + ".join(name if name is not None else "unknown" for name in cpu["model_names"])
    head = names or "unknown"
    if cpu["vendor"] is not None:
        head += f" ({cpu['vendor']})"
    parts = [head]
    if cpu["sockets"] is not None:
        parts.append(_plural(cpu["sockets"], "socket"))
    if cpu["cores"] is not None:
        cores = _plural(cpu["cores"], "core")
        if cpu["performance_cores"] is not None and cpu["efficiency_cores"] is not None:
            cores += (
                f" ({cpu['performance_cores']} performance + {cpu['efficiency_cores']} efficiency)"
            )
        parts.append(cores)
    if cpu["threads"] is not None:
        parts.append(_plural(cpu["threads"], "thread"))
    return "CPU: " + ", ".join(parts)


# The vector and matrix extensions, by the start of their names, that the ISA line shows:
# x86's AVX and AMX, ARM's Advanced SIMD (NEON) and SVE. Not ARM's SME: on x86 "sme" is AMD's
# memory encryption, and "smep" a protection of the kernel's.
_VECTOR_PREFIXES = ("avx", "amx", "asimd", "neon", "sve")
# The ISA line's vector extensions wrap at this width.
_WIDTH = 100


def isa_lines(cpu: "CpuDict") -> list[str]:
    """ "ISA: x86-64-v3, 120 extensions; vector and matrix: avx avx2 avx_vnni", wrapped (the
    whole list is in --json); no line where the kernel lists no extension."""
    extensions, level = cpu["extensions"], cpu["x86_64_level"]
    if not extensions:
        return []
    count = _plural(len(extensions), "extension")
    line = f"ISA: x86-64-v{level}, {count}" if level is not None else f"ISA: {count}"
    vector = [word for word in extensions if word.startswith(_VECTOR_PREFIXES)]
    if not vector:
        return [line]
    lines = [line + "; vector and matrix:"]
    for word in vector:
        if len(lines[-1]) + 1 + len(word) <= _WIDTH:
            lines[-1] += " " + word
        else:
            lines.append("  " + word)
    return lines


def gpu_name(gpu: "GpuDict") -> str:
    """The product name, else the database's vendor and device, with the ids always."""
    ids = f"[{gpu['vendor_id']:04x}:{gpu['device_id']:04x}]"
    if gpu["product_name"] is not None:
        return f"{gpu['product_name']} {ids}"
    vendor = gpu["vendor_name"] if gpu["vendor_name"] is not None else "unknown vendor"
    device = gpu["device_name"] if gpu["device_name"] is not None else "unknown device"
    return f"{vendor} {device} {ids}"


def _driver(gpu: "GpuDict") -> str:
    text = gpu["driver"] or "-"
    if gpu["driver_version"] is not None:
        text += f" {gpu['driver_version']}"
    if gpu["cuda_driver_version"] is not None:
        text += f" (CUDA {gpu['cuda_driver_version']})"
    return text


def _target(gpu: "GpuDict") -> str:
    if gpu["compute_capability"] is not None:
        return f"cc {gpu['compute_capability']}"
    return gpu["gfx_target"] or "-"


def _classification(gpu: "GpuDict") -> str:
    if gpu["chosen_by_classification"]:
        return "chosen"
    return "seen" if gpu["seen_by_classification"] else "not seen"


def describe_inventory(inventory: "InventoryDict") -> str:
    """The CPU line and its instruction set, then one row per GPU: slot, kind, name, driver,
    compute target, memory, and what the classification made of it."""
    lines = [cpu_line(inventory["cpu"])]
    lines += isa_lines(inventory["cpu"])
    gpus = inventory["gpus"]
    # An empty list from a bus that could not be read is no measured "none".
    unread = "" if inventory["gpus_listed"] else " the PCI bus could not be read"
    if not gpus:
        lines.append("GPUs:" + (unread or " none on the PCI bus"))
        return "\n".join(lines)
    header = ("slot", "kind", "name", "driver", "target", "VRAM", "classification")
    rows = [
        (
            gpu["slot"],
            gpu["kind"] + (" discrete" if gpu["is_discrete"] else ""),
            gpu_name(gpu),
            _driver(gpu),
            _target(gpu),
            _gib(gpu["vram_bytes"]) if gpu["vram_bytes"] is not None else "-",
            _classification(gpu),
        )
        for gpu in gpus
    ]
    widths = [max(len(row[i]) for row in (header, *rows)) for i in range(len(header))]
    lines.append("GPUs:" + (unread and unread + "; these were found:"))
    for row in (header, *rows):
        lines.append(("  " + "  ".join(f"{c:<{w}}" for c, w in zip(row, widths))).rstrip())
    return "\n".join(lines)


def _or_unknown(count: "int | None") -> str:
    return _gib(count) if count is not None else "unknown"


def describe_available(available: "AvailableDict") -> str:
    """ "available now: RAM 20.1 GiB (this process 3.5 GiB); VRAM 0000:03:00.0 6.2 GiB of 8.0
    GiB free": the snapshot in one line, each GPU whose free memory is known."""
    line = (
        f"available now: RAM {_or_unknown(available['machine_bytes'])} "
        f"(this process {_or_unknown(available['process_bytes'])})"
    )
    gpus = [
        f"{gpu['slot']} {_gib(gpu['free_bytes'])} of {_gib(gpu['total_bytes'])} free"
        for gpu in available["gpus"]
        if gpu["free_bytes"] is not None and gpu["total_bytes"] is not None
    ]
    if gpus:
        line += "; VRAM " + ", ".join(gpus)
    pressure = available["pressure"]
    if pressure is not None:
        shown = [
            f"{name} {_stall_shares(scope)}"
            for name, scope in (("machine", pressure["machine"]), ("cgroup", pressure["cgroup"]))
            if scope is not None and any(stall for _, stall in _resources(scope))
        ]
        if shown:
            line += "\npressure, share of the last 10 s stalled (some/full): " + "; ".join(shown)
    return line


def _stall_shares(scope: "PressureScopeDict") -> str:
    def share(figure: "float | None") -> str:
        return "?" if figure is None else f"{figure:.2f}%"

    return ", ".join(
        f"{resource} {share(stall['some']['avg10'])}/{share(stall['full']['avg10'])}"
        for resource, stall in _resources(scope)
        if stall is not None
    )


def _resources(scope: "PressureScopeDict") -> "list[tuple[str, PressureStallDict | None]]":
    return [("cpu", scope["cpu"]), ("memory", scope["memory"]), ("io", scope["io"])]


def _limits() -> "tuple[str, ...]":
    from dored._native import LIMITS

    return LIMITS


# JSON, as json.dumps writes it, without importing json (and with it re) on every start.
# Saves 29 ms of `dored --json`'s cold start (13 ms of CPU time) against json.dumps, 63% of a
# bare `python -c 'import _dored'` (bench/stdlib_bench.py, 2026-12-18).

# Bumped whenever the JSON output changes shape (3: "inventory"; 4: its "gpus_listed"; 5: the
# CPU's "x86_64_level" and "extensions"; 6: each GPU's compute targets; 7: "available"; 8: the
# usable view's "cpu_quota" and the snapshot's "pressure").
JSON_FORMAT = 8

# json.dumps with its default ensure_ascii escapes everything outside " " to "~".
_ESCAPES = {c: f"\\u{c:04x}" for c in (*range(0x20), 0x7F)}
_ESCAPES.update(
    {
        ord('"'): '\\"',
        ord("\\"): "\\\\",
        ord("\n"): "\\n",
        ord("\r"): "\\r",
        ord("\t"): "\\t",
        ord("\b"): "\\b",
        ord("\f"): "\\f",
    }
)


def _json_char(c: int) -> str:
    if c < 0x80:
        return _ESCAPES.get(c) or chr(c)
    if c < 0x10000:
        return f"\\u{c:04x}"
    c -= 0x10000  # past the Basic Multilingual Plane: a UTF-16 surrogate pair
    return f"\\u{0xD800 | c >> 10:04x}\\u{0xDC00 | c & 0x3FF:04x}"


def _json_string(text: str) -> str:
    if text.isascii():
        return '"' + text.translate(_ESCAPES) + '"'
    return '"' + "".join([_json_char(c) for c in map(ord, text)]) + '"'


def json_text(value: object) -> str:
    """json.dumps(value), byte for byte, for what the wire form holds: dicts with str keys,
    lists, str, int, bool and None."""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, str):
        return _json_string(value)
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        return float.__repr__(value)  # finite here: quotas and pressure averages
    if isinstance(value, dict):
        items: list[str] = []
        for k, v in cast("dict[object, object]", value).items():
            if not isinstance(k, str):
                raise TypeError(f"JSON keys here are str, not {type(k).__name__}")
            items.append(f"{_json_string(k)}: {json_text(v)}")
        return "{" + ", ".join(items) + "}"
    if isinstance(value, (list, tuple)):
        items = [json_text(v) for v in cast("list[object] | tuple[object, ...]", value)]
        return "[" + ", ".join(items) + "]"
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def as_json(
    report: "ReportDict",
    inventory: "InventoryDict | None" = None,
    available: "AvailableDict | None" = None,
) -> str:
    """One JSON object: the format version, the class, the reason, the facts and, from a
    probe, what this process may use, the machine's inventory and the memory free now."""
    whole: dict[str, object] = {"format": JSON_FORMAT, **report}
    if inventory is not None:
        whole["inventory"] = inventory
    if available is not None:
        whole["available"] = available
    return json_text(whole)


# Prometheus' text exposition, for node_exporter's textfile collector.

# (metric, help, fact): one gauge per numeric fact.
_GAUGES = (
    ("dored_memory_bytes", "RAM in bytes.", "ram_bytes"),
    ("dored_cpu_cores", "Physical CPU cores; 0 when unknown.", "physical_cores"),
    ("dored_cpu_threads", "Logical CPUs (hardware threads).", "logical_threads"),
    (
        "dored_gpu_memory_bytes",
        "Video memory of the best GPU in bytes; 0 when unknown or not discrete.",
        "vram_bytes",
    ),
    ("dored_gpu_discrete", "1 when a discrete GPU was found.", "has_discrete_gpu"),
    ("dored_gpu_intel_arc", "1 when the best GPU is an Intel Arc-class device.", "is_intel_arc"),
)


def _label_value(value: str) -> str:
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def _family(lines: list[str], name: str, help_text: str, samples: list[tuple[str, int]]) -> None:
    if samples:
        lines.append(f"# HELP {name} {help_text}")
        lines.append(f"# TYPE {name} gauge")
        lines.extend(f"{name}{{{labels}}} {value}" for labels, value in samples)


def exposition(report: "ReportDict") -> str:
    """Gauges for the machine and, from a probe, for what this process may use.

    The machine's series carry scope="machine" and the process's scope="usable", so a query
    picks either without knowing which limits exist.
    """
    views: list[tuple[str, ReportDict | UsableDict]] = [("machine", report)]
    usable = report.get("usable")
    if usable is not None:
        views.append(("usable", usable))
    lines: list[str] = []
    _family(
        lines,
        "dored_info",
        "Hardware class (caste) and the reason for it; always 1.",
        [
            (
                f'scope="{scope}",dored="{_label_value(v["dored"])}",'
                f'reason="{_label_value(v["reason"])}"',
                1,
            )
            for scope, v in views
        ],
    )
    _family(
        lines,
        "dored_caste",
        "Hardware class as a number: "
        + ", ".join(f"{rank} {word}" for rank, word in enumerate(CASTES))
        + ".",
        [(f'scope="{scope}"', CASTES.index(v["dored"])) for scope, v in views],
    )
    for name, help_text, fact in _GAUGES:
        _family(
            lines,
            name,
            help_text,
            # Every fact is an int (a bool is one too).
            [
                (f'scope="{scope}"', int(cast("dict[str, int]", v["facts"])[fact]))
                for scope, v in views
            ],
        )
    _family(
        lines,
        "dored_gpu_info",
        "Kind of the best GPU found; always 1.",
        [
            (f'scope="{scope}",kind="{GPU_KINDS[v["facts"]["gpu_kind"]][0]}"', 1)
            for scope, v in views
        ],
    )
    if usable is not None:
        _family(
            lines,
            "dored_usable_limited",
            "1 for each limit that narrows what this process may use.",
            [(f'limit="{name}"', int(name in usable["limits"])) for name in _limits()],
        )
    return "\n".join(lines) + "\n"


def _labels(pairs: "list[tuple[str, str | None]]") -> str:
    return ",".join(f'{key}="{_label_value(value or "")}"' for key, value in pairs)


def inventory_exposition(inventory: "InventoryDict") -> str:
    """Per-device series labelled by PCI slot, with the names and compute targets as labels,
    and the CPU's names.

    Unknown names and targets are empty labels; memory has a series only where a source gives
    it.
    """
    lines: list[str] = []
    cpu, gpus = inventory["cpu"], inventory["gpus"]
    _family(
        lines,
        "dored_cpu_model_info",
        "The CPU's model name, one series per kind of core; always 1.",
        [
            (_labels([("model_name", name), ("vendor", cpu["vendor"])]), 1)
            for name in cpu["model_names"]
        ],
    )
    # One series, the list a label of it: a series per extension would be a hundred per host.
    level, extensions = cpu["x86_64_level"], cpu["extensions"]
    isa: list[tuple[str, str | None]] = [] if level is None else [("x86_64_level", str(level))]
    isa.append(("extensions", " ".join(extensions)))
    _family(
        lines,
        "dored_cpu_isa_info",
        "The instruction set every CPU has: the x86-64 level where there is one, and the "
        "extensions under the kernel's names, space-separated; always 1.",
        [(_labels(isa), 1)] if extensions else [],
    )
    _family(
        lines,
        "dored_gpu_device_info",
        "Each display or accelerator device on the PCI bus, by slot, with its names and compute "
        "targets; always 1.",
        [
            (
                _labels(
                    [
                        ("slot", gpu["slot"]),
                        ("kind", gpu["kind"]),
                        ("vendor_id", f"0x{gpu['vendor_id']:04x}"),
                        ("device_id", f"0x{gpu['device_id']:04x}"),
                        ("vendor_name", gpu["vendor_name"]),
                        ("device_name", gpu["device_name"]),
                        ("subsystem_name", gpu["subsystem_name"]),
                        ("product_name", gpu["product_name"]),
                        ("driver", gpu["driver"]),
                        ("driver_version", gpu["driver_version"]),
                        ("cuda_driver_version", gpu["cuda_driver_version"]),
                        ("compute_capability", gpu["compute_capability"]),
                        ("gfx_target", gpu["gfx_target"]),
                        ("discrete", str(int(gpu["is_discrete"]))),
                        ("seen", str(int(gpu["seen_by_classification"]))),
                        ("chosen", str(int(gpu["chosen_by_classification"]))),
                    ]
                ),
                1,
            )
            for gpu in gpus
        ],
    )
    _family(
        lines,
        "dored_gpu_device_memory_bytes",
        "Video memory of each device in bytes, where amdgpu or NVML gives it.",
        [
            (_labels([("slot", gpu["slot"])]), gpu["vram_bytes"])
            for gpu in gpus
            if gpu["vram_bytes"]
        ],
    )
    return "\n".join(lines) + "\n" if lines else ""


def available_exposition(available: "AvailableDict") -> str:
    """The memory free now: RAM by scope ("machine", "process") and each device's free video
    memory by slot, each series only where its figure is known."""
    lines: list[str] = []
    _family(
        lines,
        "dored_memory_available_bytes",
        "RAM available now in bytes: the machine's (MemAvailable) and this process's (at most "
        "the headroom below its cgroup memory limits).",
        [
            (f'scope="{scope}"', count)
            for scope, count in (
                ("machine", available["machine_bytes"]),
                ("process", available["process_bytes"]),
            )
            if count is not None
        ],
    )
    _family(
        lines,
        "dored_gpu_device_memory_free_bytes",
        "Free video memory of each device now in bytes, where amdgpu or NVML tells.",
        [
            (_labels([("slot", gpu["slot"])]), gpu["free_bytes"])
            for gpu in available["gpus"]
            if gpu["free_bytes"] is not None
        ],
    )
    if available["pressure"] is not None:
        lines.extend(pressure_exposition(available["pressure"]))
    return "\n".join(lines) + "\n" if lines else ""


def pressure_exposition(pressure: "PressureDict") -> "list[str]":
    """Pressure stall information as counters of the seconds tasks waited (some) or all
    stalled (full), and a gauge of the share of each window, by resource and scope ("machine",
    "cgroup"). Named apart from node_exporter's node_pressure_*, which its textfile collector
    would refuse beside its own."""
    stalls = [
        (scope, resource, stall)
        for scope, found in (("machine", pressure["machine"]), ("cgroup", pressure["cgroup"]))
        if found is not None
        for resource, stall in _resources(found)
        if stall is not None
    ]
    lines: list[str] = []
    for name, kind, help_text in (
        ("dored_pressure_waiting_seconds_total", "some", "Seconds in which at least one task "
         "waited for the resource (PSI some total)."),
        ("dored_pressure_stalled_seconds_total", "full", "Seconds in which every non-idle task "
         "waited for the resource at once (PSI full total)."),
    ):  # fmt: skip
        samples: list[tuple[str, int]] = []
        for scope, resource, stall in stalls:
            total = (stall["some"] if kind == "some" else stall["full"])["total"]
            if total is not None:
                samples.append((f'resource="{resource}",scope="{scope}"', total))
        if samples:
            lines.append(f"# HELP {name} {help_text}")
            lines.append(f"# TYPE {name} counter")
            lines.extend(f"{name}{{{labels}}} {total / 1e6!r}" for labels, total in samples)
    ratios = [
        (f'resource="{resource}",scope="{scope}",stall="{kind}",window="{window}s"', value)
        for scope, resource, stall in stalls
        for kind, figures in (("some", stall["some"]), ("full", stall["full"]))
        for window, value in (
            ("10", figures["avg10"]),
            ("60", figures["avg60"]),
            ("300", figures["avg300"]),
        )
    ]
    shown = [(labels, value) for labels, value in ratios if value is not None]
    if shown:
        lines.append(
            "# HELP dored_pressure_ratio Share of the window in which tasks waited for the "
            'resource: stall="some" at least one, "full" every non-idle task at once.'
        )
        lines.append("# TYPE dored_pressure_ratio gauge")
        lines.extend(f"dored_pressure_ratio{{{labels}}} {value / 100!r}" for labels, value in shown)
    return lines


# Node labels: one set, rendered for node-feature-discovery, Ray and Slurm. Keys and values
# keep to the Kubernetes label rules, which Ray shares, so the one set serves both as it is.
# Slurm features cannot compare, so they carry the class and every class below it.

# node-feature-discovery publishes this namespace without extra master configuration, and Ray
# takes any prefix but its own.
PREFIX = "feature.node.kubernetes.io"
# Every label's name starts with this, so that one selector prefix finds them all.
NAME = "dored-"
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


def chosen_gpu(inventory: "InventoryDict", gpu_kind: int) -> "GpuDict | None":
    """The card the classification chose, as the inventory of the same probe lists it; None
    when `gpu_kind` (the classification's) is no GPU or the inventory marks none."""
    if not gpu_kind:
        return None
    return next((gpu for gpu in inventory["gpus"] if gpu["chosen_by_classification"]), None)


def gpu_count(inventory: "InventoryDict", gpu_kind: int) -> "int | None":
    """How many GPUs the inventory lists, or None where it cannot tell.

    A GPU is a display device on the PCI bus, or an accelerator that has a DRM card node.
    `gpu_kind` is the classification's, from the same probe. A bus that could not be listed
    may have given a short list, and the inventory sees only the PCI bus: when the
    classification chose a card that is not on it (one built into an ARM system-on-chip), the
    count would be short too. Either way it is unknown instead. 0 is a count: the bus was read
    and the classification found no card either.
    """
    gpus = inventory["gpus"]
    if not inventory["gpus_listed"]:
        return None
    if gpu_kind and chosen_gpu(inventory, gpu_kind) is None:
        return None
    return sum(1 for g in gpus if g["kind"] in _DISPLAY_KINDS or g["drm_card"] is not None)


def label_pairs(
    report: "ReportDict", usable: bool = False, inventory: "InventoryDict | None" = None
) -> list[tuple[str, str]]:
    """The labels as (name, value), names without prefix: of the machine's view, or with
    `usable` of what this process may use (ValueError when the report has no usable part).
    The GPU count, the chosen card's compute targets and the x86-64 level come from the
    inventory of the same probe, and are left out without one; the level also off x86-64.

    What the probe did not find is left out rather than written as 0 (a node without a label
    matches no Gt or Lt): cores, threads or VRAM of 0, an unknown GPU count, and a target the
    chosen card's driver did not state. A GPU count of 0 was measured, so it is written
    (`dored-gpus Lt 1` selects the nodes without one).
    """
    view = report.get("usable") if usable else report
    if view is None:
        raise ValueError("no usable view: this report was classified, not probed")
    facts = view["facts"]
    gpus = None if inventory is None else gpu_count(inventory, report["facts"]["gpu_kind"])
    chosen = None if inventory is None else chosen_gpu(inventory, report["facts"]["gpu_kind"])
    cuda_cc = None if chosen is None else chosen["compute_capability"]
    gfx = None if chosen is None else chosen["gfx_target"]
    level = None if inventory is None else inventory["cpu"]["x86_64_level"]
    found = [
        ("caste", view["dored"]),
        ("rank", str(CASTES.index(view["dored"]))),
        ("ram-gib", str(facts["ram_bytes"] // GIB)),
        ("cores", str(facts["physical_cores"]) if facts["physical_cores"] else ""),
        ("threads", str(facts["logical_threads"]) if facts["logical_threads"] else ""),
        # What every CPU of the machine has, in either view.
        ("x86-64-level", "" if level is None else str(level)),
        ("gpus", "" if gpus is None else str(gpus)),
        ("gpu-kind", GPU_KINDS[facts["gpu_kind"]][0]),
        # Whole GiB, rounded down, like the RAM: Gt and Lt compare integers.
        ("gpu-vram-gib", str(facts["vram_bytes"] // GIB) if facts["vram_bytes"] else ""),
        # The chosen card's targets, as the native probe checked them: "8.9", "gfx1103".
        ("cuda-cc", cuda_cc or ""),
        ("gfx", gfx or ""),
    ]
    return [(NAME + name, value) for name, value in found if value]


def key(prefix: str, name: str) -> str:
    return f"{prefix}/{name}" if prefix else name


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
    """A labels file for `ray start --labels-file`: a JSON object (so YAML) of strings, as
    json.dumps(labels, indent=2) writes it."""
    items = [f"  {json_text(key(prefix, name))}: {json_text(value)}" for name, value in found]
    return "{\n" + ",\n".join(items) + "\n}\n"


def slurm(found: "list[tuple[str, str]]") -> str:
    """A node's Features= for slurm.conf or `slurmd -Z --conf`: the class, and a dored_ge_*
    feature for it and each class below, so --constraint=dored_ge_developer means Developer or
    better. The counts and sizes stay out: a feature cannot compare, so one per value would
    match only that value (Slurm counts GPUs itself, as gres)."""
    rank = int(dict(found)[NAME + "rank"])
    features = [f"dored_{CASTES[rank].lower()}"]
    features += [f"dored_ge_{word.lower()}" for word in CASTES[: rank + 1]]
    return "Features=" + ",".join(features) + "\n"


# The command's modes, one renderer each, all taking the same arguments.


def render_report(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    text = describe(report) + "\n"
    if available is not None:
        text += "\n" + describe_available(available) + "\n"
    if inventory is not None:
        text += "\n" + describe_inventory(inventory) + "\n"
    return text


def render_json(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    return as_json(report, inventory, available) + "\n"


def render_variants(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    from dored.variants import properties

    return json_text(properties(cast("InventoryDict", inventory))) + "\n"


def render_word(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    return report["dored"] + "\n"


def render_prometheus(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    text = exposition(report)
    if inventory is not None:
        text += inventory_exposition(inventory)
    if available is not None:
        text += available_exposition(available)
    return text


def render_nfd(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    view = report.get("usable", report) if usable else report
    found = label_pairs(report, usable, inventory)
    return nfd(found, prefix, view["reason"], "usable" if usable else "machine")


def render_ray(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    return ray(label_pairs(report, usable, inventory), prefix)


def render_slurm(
    report: "ReportDict",
    inventory: "InventoryDict | None",
    usable: bool,
    prefix: str,
    available: "AvailableDict | None",
) -> str:
    return slurm(label_pairs(report, usable, inventory))
