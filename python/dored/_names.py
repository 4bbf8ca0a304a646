"""The native record's names, shared by the records and the command without importing enum."""

# Caste words, by caste number.
CASTES = ("Mini", "User", "Developer", "Workstation", "Rig")
# The eight facts in the native record's field order.
FACTS = (
    "ram_bytes",
    "physical_cores",
    "logical_threads",
    "gpu_kind",
    "vram_bytes",
    "has_discrete_gpu",
    "is_apple_silicon",
    "is_intel_arc",
)
# The limits the usable view can name.
LIMITS = ("cpu_affinity", "cpu_quota", "memory_limit")
# GPU kinds as words, by the native gpu_kind number.
GPU_KINDS = ("none", "integrated", "unified", "discrete")
