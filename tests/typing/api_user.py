"""A user's script against the dored package: strict checkers must pass it untouched."""

from collections.abc import Mapping

import dored
from dored import Caste, Facts, GpuKind, Report, Usable


def summary(report: Report) -> str:
    facts: Facts = report.facts
    line = f"{report.caste.name}: {report.reason}"
    if facts.gpu_kind is GpuKind.DISCRETE:
        line += f", {facts.vram_bytes} bytes of VRAM"
    usable: Usable | None = report.usable
    if usable is not None and usable.caste < report.caste:
        line += f"; this process may use {usable.caste.name} ({', '.join(usable.limits)})"
    return line


def from_saved(data: Mapping[str, object]) -> Caste:
    return dored.classify(Facts.from_dict(data)).caste


report = dored.detect()
print(summary(report))
saved: dict[str, int | bool] = report.facts.to_dict()
assert from_saved(saved) == dored.classify(dored.probe()).caste
print(dored.__version__)
node: dict[str, str] = dored.labels(report, usable=True, prefix="example.com")
print(node["example.com/dored-caste"], dored.labels()["feature.node.kubernetes.io/dored-rank"])
counted = dored.labels(report, inventory=dored.inventory(), prefix="")
print(counted.get("dored-gpus", "unknown"))


def gpu_names(inventory: dored.Inventory) -> list[str]:
    names: list[str] = []
    for gpu in inventory.gpus:
        best: str | None = gpu.product_name or gpu.device_name
        names.append(best if best is not None else f"{gpu.vendor_id:04x}:{gpu.device_id:04x}")
    return names


def build_targets(inventory: dored.Inventory) -> list[str]:
    """The compilers' target of each GPU that states one: sm_89, gfx1103."""
    found: list[str] = []
    for gpu in inventory.gpus:
        if gpu.compute_capability is not None:
            found.append("sm_" + gpu.compute_capability.replace(".", ""))
        gfx: str | None = gpu.gfx_target
        if gfx is not None:
            found.append(gfx)
    return found


inventory = dored.inventory()
cpu: dored.Cpu = inventory.cpu
threads: int | None = cpu.threads
first: dored.Gpu | None = inventory.gpus[0] if inventory.gpus else None
print(gpu_names(inventory), [name or "-" for name in cpu.model_names], threads, first)
print(build_targets(inventory), first.cuda_driver_version if first is not None else None)
# Which build runs here: what every CPU has.
level: int | None = cpu.x86_64_level
extensions: tuple[str, ...] = cpu.extensions
print("x86-64-v4" if level is not None and level >= 4 else "baseline", "avx2" in extensions)

# Records are values: hashed, compared for equality, matched by field, copied with changes.
seen: set[Report] = {report, dored.detect()}
bigger: Facts = report.facts.replace(vram_bytes=24 << 30)
match report:
    case Report(caste=Caste.Rig, facts=Facts(vram_bytes=vram)):
        print(f"a Rig with {vram} bytes of VRAM")
    case _:
        print(bigger == report.facts, len(seen))
# Whether the PCI bus could be listed: else the GPUs may be short.
listed: bool = inventory.gpus_listed
print(listed if listed else "the PCI bus could not be read")

# The memory free now: figures are None where the source does not tell.
now: dored.AvailableMemory = dored.available_memory()
budget: int = now.process_bytes if now.process_bytes is not None else 0
free_vram: dict[str, int] = {
    gpu.slot: gpu.free_bytes for gpu in now.gpus if gpu.free_bytes is not None
}
print(budget, now.cgroup_headroom_bytes, free_vram, now.to_dict()["machine_bytes"])
