/*
 * Ranks GPU candidates by one number and writes the winner into the hardware facts. The score
 * reads is_discrete and vram_bytes, both of which apply_nvml_total changes, so that step has to
 * come before any selection meant to reflect it.
 */
#include <algorithm>

#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/gpu_select.h"

std::uint64_t gpu_score(const GpuCandidate& candidate) noexcept {
    // Memory counts up to a fixed byte cap, so large cards tie and the vendor decides.
    constexpr std::uint64_t kMemoryCap = 999'000'000;
    std::uint64_t score = std::min(candidate.vram_bytes, kMemoryCap);
    // Outweighs everything else together: memory, vendor and Arc add at most 999,012,000, so a
    // discrete card beats any integrated one.
    if (candidate.is_discrete) score += 1'000'000'000;
    switch (candidate.vendor_id) {
        case kVendorNvidia:
            score += 10'000;
            break;
        case kVendorAmd:
            score += 5'000;
            break;
        case kVendorIntel:
            score += 1'000;
            break;
        default:
            break;
    }
    // An Intel Arc reaches 3,000 here, still below AMD's 5,000 when memory ties.
    if (candidate.is_arc) score += 2'000;
    return score;
}

std::size_t best_gpu_index(const std::vector<GpuCandidate>& candidates) noexcept {
    // Only a strictly higher score wins, so ties go to the earlier node.
    std::size_t best = 0;
    // front() on an empty vector is undefined, hence the check in select_gpu before it calls this.
    std::uint64_t best_score = gpu_score(candidates.front());
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::uint64_t score = gpu_score(candidates[i]);
        if (best_score < score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

void select_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts) noexcept {
    if (candidates.empty()) return;
    const GpuCandidate* best = &candidates[best_gpu_index(candidates)];
    facts.is_intel_arc = best->vendor_id == kVendorIntel && best->is_arc;
    if (best->is_discrete) {
        facts.gpu_kind = GpuKind::Discrete;
        facts.has_discrete_gpu = true;
        facts.vram_bytes = best->vram_bytes;
    } else {
        // vram_bytes and has_discrete_gpu keep what the caller had in them.
        facts.gpu_kind = GpuKind::Integrated;
    }
}

void apply_nvml_total(std::vector<GpuCandidate>& candidates, std::uint64_t max_total) noexcept {
    if (max_total == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (candidate.vendor_id != kVendorNvidia) continue;
        candidate.is_discrete = true;
        // Taking the larger value means a candidate's own figure is never lowered.
        candidate.vram_bytes = std::max(candidate.vram_bytes, max_total);
    }
}
