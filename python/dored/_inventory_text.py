"""The inventory for people: one CPU line and a table of the GPUs."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._inventory import Cpu, Gpu, Inventory

GIB = 1 << 30


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def cpu_line(cpu: "Cpu") -> str:
    """ "CPU: 12th Gen Intel(R) Core(TM) i5-1240P (GenuineIntel), 1 socket, 6 cores (2
    performance + 4 efficiency), 8 threads"; unknown parts are left out."""
    names = " + ".join(name if name is not None else "unknown" for name in cpu.model_names)
    head = names or "unknown"
    if cpu.vendor is not None:
        head += f" ({cpu.vendor})"
    parts = [head]
    if cpu.sockets is not None:
        parts.append(_plural(cpu.sockets, "socket"))
    if cpu.cores is not None:
        cores = _plural(cpu.cores, "core")
        if cpu.performance_cores is not None and cpu.efficiency_cores is not None:
            cores += f" ({cpu.performance_cores} performance + {cpu.efficiency_cores} efficiency)"
        parts.append(cores)
    if cpu.threads is not None:
        parts.append(_plural(cpu.threads, "thread"))
    return "CPU: " + ", ".join(parts)


def gpu_name(gpu: "Gpu") -> str:
    """The product name, else the database's vendor and device, with the ids always."""
    ids = f"[{gpu.vendor_id:04x}:{gpu.device_id:04x}]"
    if gpu.product_name is not None:
        return f"{gpu.product_name} {ids}"
    vendor = gpu.vendor_name if gpu.vendor_name is not None else "unknown vendor"
    device = gpu.device_name if gpu.device_name is not None else "unknown device"
    return f"{vendor} {device} {ids}"


def _classification(gpu: "Gpu") -> str:
    if gpu.chosen_by_classification:
        return "chosen"
    return "seen" if gpu.seen_by_classification else "not seen"


def describe_inventory(inventory: "Inventory") -> str:
    """The CPU line, then one row per GPU: slot, kind, name, driver, memory, and what the
    classification made of it."""
    lines = [cpu_line(inventory.cpu)]
    if not inventory.gpus:
        lines.append("GPUs: none on the PCI bus")
        return "\n".join(lines)
    header = ("slot", "kind", "name", "driver", "VRAM", "classification")
    rows = [
        (
            gpu.slot,
            gpu.kind + (" discrete" if gpu.is_discrete else ""),
            gpu_name(gpu),
            (gpu.driver or "-")
            + (f" {gpu.driver_version}" if gpu.driver_version is not None else ""),
            f"{gpu.vram_bytes / GIB:.1f} GiB" if gpu.vram_bytes is not None else "-",
            _classification(gpu),
        )
        for gpu in inventory.gpus
    ]
    widths = [max(len(row[i]) for row in (header, *rows)) for i in range(len(header))]
    lines.append("GPUs:")
    for row in (header, *rows):
        lines.append(("  " + "  ".join(f"{c:<{w}}" for c, w in zip(row, widths))).rstrip())
    return "\n".join(lines)
