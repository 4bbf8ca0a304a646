"""The report in Prometheus' text exposition format, for node_exporter's textfile collector."""

from dored._names import CASTES, GPU_KINDS, LIMITS
from dored._record import cast

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._inventory import Inventory
    from dored._shapes import FactsDict, ReportDict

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


def _label(value: str) -> str:
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def exposition(report: "ReportDict") -> str:
    """Gauges for the machine and, from a probe, for what this process may use.

    The machine's series carry scope="machine" and the process's scope="usable", so a query
    picks either without knowing which limits exist.
    """
    views: list[tuple[str, str, str, FactsDict]] = [
        ("machine", report["dored"], report["reason"], report["facts"])
    ]
    usable = report.get("usable")
    if usable is not None:
        views.append(("usable", usable["dored"], usable["reason"], usable["facts"]))

    lines: list[str] = []

    def family(name: str, help_text: str, samples: list[tuple[str, int]]) -> None:
        lines.append(f"# HELP {name} {help_text}")
        lines.append(f"# TYPE {name} gauge")
        lines.extend(f"{name}{{{labels}}} {value}" for labels, value in samples)

    family(
        "dored_info",
        "Hardware class (caste) and the reason for it; always 1.",
        [
            (f'scope="{scope}",dored="{_label(word)}",reason="{_label(reason)}"', 1)
            for scope, word, reason, _ in views
        ],
    )
    family(
        "dored_caste",
        "Hardware class as a number: 0 Mini, 1 User, 2 Developer, 3 Workstation, 4 Rig.",
        [(f'scope="{scope}"', CASTES.index(word)) for scope, word, _, _ in views],
    )
    for name, help_text, field in _GAUGES:
        family(
            name,
            help_text,
            [
                # Every fact is an int (a bool is one too).
                (f'scope="{scope}"', int(cast("dict[str, int]", facts)[field]))
                for scope, _, _, facts in views
            ],
        )
    family(
        "dored_gpu_info",
        "Kind of the best GPU found; always 1.",
        [
            (f'scope="{scope}",kind="{GPU_KINDS[facts["gpu_kind"]][0]}"', 1)
            for scope, _, _, facts in views
        ],
    )
    if usable is not None:
        family(
            "dored_usable_limited",
            "1 for each limit that narrows what this process may use.",
            [(f'limit="{name}"', int(name in usable["limits"])) for name in LIMITS],
        )
    return "\n".join(lines) + "\n"


def inventory_exposition(inventory: "Inventory") -> str:
    """Per-device series labelled by PCI slot, with the names as labels, and the CPU's names.

    Unknown names are empty labels; memory has a series only where a source gives it.
    """
    lines: list[str] = []

    def family(name: str, help_text: str, samples: list[tuple[str, int]]) -> None:
        if not samples:
            return
        lines.append(f"# HELP {name} {help_text}")
        lines.append(f"# TYPE {name} gauge")
        lines.extend(f"{name}{{{labels}}} {value}" for labels, value in samples)

    def labels(pairs: "list[tuple[str, str | None]]") -> str:
        return ",".join(f'{key}="{_label(value or "")}"' for key, value in pairs)

    family(
        "dored_cpu_model_info",
        "The CPU's model name, one series per kind of core; always 1.",
        [
            (labels([("model_name", name), ("vendor", inventory.cpu.vendor)]), 1)
            for name in inventory.cpu.model_names
        ],
    )
    gpus = inventory.gpus
    family(
        "dored_gpu_device_info",
        "Each display or accelerator device on the PCI bus, by slot, with its names; always 1.",
        [
            (
                labels(
                    [
                        ("slot", gpu.slot),
                        ("kind", gpu.kind),
                        ("vendor_id", f"0x{gpu.vendor_id:04x}"),
                        ("device_id", f"0x{gpu.device_id:04x}"),
                        ("vendor_name", gpu.vendor_name),
                        ("device_name", gpu.device_name),
                        ("subsystem_name", gpu.subsystem_name),
                        ("product_name", gpu.product_name),
                        ("driver", gpu.driver),
                        ("driver_version", gpu.driver_version),
                        ("discrete", str(int(gpu.is_discrete))),
                        ("seen", str(int(gpu.seen_by_classification))),
                        ("chosen", str(int(gpu.chosen_by_classification))),
                    ]
                ),
                1,
            )
            for gpu in gpus
        ],
    )
    family(
        "dored_gpu_device_memory_bytes",
        "Video memory of each device in bytes, where amdgpu or NVML gives it.",
        [(labels([("slot", gpu.slot)]), gpu.vram_bytes) for gpu in gpus if gpu.vram_bytes],
    )
    return "\n".join(lines) + "\n" if lines else ""
