/*
 * Turns hardware facts into a caste and a sentence saying why. Too little RAM ends the matter at
 * once; otherwise the GPU or unified memory sets a base, an Arc iGPU may raise it, and the RAM and
 * CPU caps then lower it, never below User.
 */
#include "core/classify.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Multiplying before dividing keeps the half: 15 / 2 alone would be 7. Exactly 7.5 GiB passes the
// gate.
constexpr std::uint64_t kRamGate = kGiB * 15 / 2;  // 7.5 GiB

Dored lower(Dored a, Dored b) {
    return std::min(a, b);
}
Dored higher(Dored a, Dored b) {
    return std::max(a, b);
}

// Lower bounds are inclusive, so 12 GiB is Developer. Zero gives Mini, which the final floor lifts
// to User.
Dored vram_caste(std::uint64_t vram) {
    if (vram >= 24 * kGiB) return Dored::Rig;
    if (vram >= 16 * kGiB) return Dored::Workstation;
    if (vram >= 6 * kGiB) return Dored::Developer;
    if (vram >= 2 * kGiB) return Dored::User;
    return Dored::Mini;
}

// Also the unified-memory base ladder: there the GPU's memory is the RAM.
Dored ram_cap(std::uint64_t ram) {
    if (ram < 24 * kGiB) return Dored::User;
    if (ram < 32 * kGiB) return Dored::Developer;
    if (ram < 64 * kGiB) return Dored::Workstation;
    return Dored::Rig;
}

// Threads count only when the core count is unknown (below 1). With neither known the answer is
// Rig, which caps nothing.
Dored cpu_cap(std::int32_t cores, std::int32_t threads) {
    if (cores >= 1) {
        if (cores <= 3) return Dored::Mini;
        if (cores <= 5) return Dored::User;
        return Dored::Rig;
    }
    if (threads >= 1) {
        if (threads <= 7) return Dored::Mini;
        if (threads <= 11) return Dored::User;
        return Dored::Rig;
    }
    return Dored::Rig;
}

}  // namespace

DoredResult classify_dored(const HwFacts& facts) {
    DoredResult result;
    if (facts.ram_bytes < kRamGate) {
        result.dored = Dored::Mini;
        result.reason = "RAM < ~7.5GB";
        return result;
    }

    // Longest reason is 128 characters; one allocation covers every case.
    result.reason.reserve(128);

    // Either field is enough, and a discrete card takes precedence over the unified and Arc cases.
    const bool discrete = facts.gpu_kind == GpuKind::Discrete || facts.has_discrete_gpu;
    Dored base = Dored::User;
    if (discrete) {
        base = vram_caste(facts.vram_bytes);
        result.reason = "discrete GPU VRAM caste";
    } else if (facts.is_apple_silicon || facts.gpu_kind == GpuKind::Unified) {
        base = ram_cap(facts.ram_bytes);
        result.reason = "unified memory (Apple Silicon) caste by RAM";
    } else if (facts.gpu_kind == GpuKind::Integrated) {
        result.reason = "integrated GPU caste";
    } else {
        result.reason = "no discrete GPU detected";
    }

    // This raises the base, not the result. With 32 GiB and 8 cores the outcome is Developer, but
    // with 16 GiB the RAM cap still holds it at User.
    if (!discrete && facts.is_intel_arc) {
        if (facts.ram_bytes >= 16 * kGiB) {
            base = higher(base, Dored::Developer);
            result.reason += "; Arc-class iGPU with >=16GB RAM => Developer floor";
        } else {
            result.reason += "; Arc-class iGPU but <16GB RAM => no bump";
        }
    }

    const Dored ram_limit = ram_cap(facts.ram_bytes);
    const Dored cpu_limit = cpu_cap(facts.physical_cores, facts.logical_threads);
    // Past the RAM gate no machine is Mini.
    result.dored = higher(lower(base, lower(ram_limit, cpu_limit)), Dored::User);

    // Noted whenever the limit is below Rig, even if it did not lower the base.
    if (ram_limit < Dored::Rig) result.reason += "; RAM cap applied";
    if (cpu_limit < Dored::Rig) result.reason += "; CPU cap applied";
    return result;
}
