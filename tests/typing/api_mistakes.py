"""Mistakes a checker that sees the dored package's types must flag: exactly one error on
each line marked `# mistake`, and nothing else."""

import dored
from dored import Caste, Facts

report = dored.detect()
name: int = report.caste.name  # mistake
limits = report.usable.limits  # mistake
report.facts.ram_bytes = 0  # mistake
dored.classify(42)  # mistake
caste: Caste = "User"  # mistake
facts: Facts = dored.detect()  # mistake
dored.probe("all")  # mistake
rank: int = dored.labels()["feature.node.kubernetes.io/dored-rank"]  # mistake
dored.labels(report, True)  # mistake
dored.inventory().gpus[0].slot = "0000:01:00.0"  # mistake
vram: int = dored.inventory().gpus[0].vram_bytes  # mistake
model: str = dored.inventory().cpu.model_names[0]  # mistake
level: int = dored.inventory().cpu.x86_64_level  # mistake
# Records are values, not tuples: no order, length, concatenation or index.
assert report.facts < dored.probe()  # mistake
len(report)  # mistake
assert report + ()  # mistake
report[0]  # mistake
listed: str = dored.inventory().gpus_listed  # mistake
major: int = dored.inventory().gpus[0].compute_capability  # mistake
budget: int = dored.available_memory().process_bytes  # mistake
dored.available_memory().gpus[0].free_bytes = 0  # mistake
