"""An independent statement of the classification rules, used to predict what a fixture
machine must be given this machine's RAM."""

GIB = 1 << 30


def expected_dored(f):
    ram = f["ram_bytes"]
    if ram < 15 * GIB // 2:
        return "Mini", "RAM < ~7.5GB"
    names = ["Mini", "User", "Developer", "Workstation", "Rig"]

    def ram_ladder(v):
        return 1 if v < 24 * GIB else 2 if v < 32 * GIB else 3 if v < 64 * GIB else 4

    discrete = f["gpu_kind"] == 3 or f["has_discrete_gpu"]
    if discrete:
        v = f["vram_bytes"]
        base = (
            4
            if v >= 24 * GIB
            else 3
            if v >= 16 * GIB
            else 2
            if v >= 6 * GIB
            else 1
            if v >= 2 * GIB
            else 0
        )
        reason = "discrete GPU VRAM caste"
    elif f["is_apple_silicon"] or f["gpu_kind"] == 2:
        base, reason = ram_ladder(ram), "unified memory (Apple Silicon) caste by RAM"
    elif f["gpu_kind"] == 1:
        base, reason = 1, "integrated GPU caste"
    else:
        base, reason = 1, "no discrete GPU detected"
    if not discrete and f["is_intel_arc"]:
        if ram >= 16 * GIB:
            base = max(base, 2)
            reason += "; Arc-class iGPU with >=16GB RAM => Developer floor"
        else:
            reason += "; Arc-class iGPU but <16GB RAM => no bump"
    ram_cap = ram_ladder(ram)
    cores, threads = f["physical_cores"], f["logical_threads"]
    if cores >= 1:
        cpu_cap = 0 if cores <= 3 else 1 if cores <= 5 else 4
    elif threads >= 1:
        cpu_cap = 0 if threads <= 7 else 1 if threads <= 11 else 4
    else:
        cpu_cap = 4
    caste = max(min(base, ram_cap, cpu_cap), 1)
    if ram_cap < 4:
        reason += "; RAM cap applied"
    if cpu_cap < 4:
        reason += "; CPU cap applied"
    return names[caste], reason
