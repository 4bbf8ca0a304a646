#include <algorithm>

#include "platform/linux/gpu.h"

std::uint64_t gpu_score(const GpuCandidate& candidate) noexcept {
    // Memory counts up to a fixed byte cap, so large cards tie and the vendor decides.
    constexpr std::uint64_t kMemoryCap = 999'000'000;
    std::uint64_t score = std::min(candidate.vram_bytes, kMemoryCap);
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
    if (candidate.is_arc) score += 2'000;
    return score;
}

void select_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts) noexcept {
    if (candidates.empty()) return;
    // Only a strictly higher score wins, so ties go to the earlier node.
    const GpuCandidate* best = &candidates.front();
    std::uint64_t best_score = gpu_score(*best);
    for (const GpuCandidate& candidate : candidates) {
        const std::uint64_t score = gpu_score(candidate);
        if (best_score < score) {
            best = &candidate;
            best_score = score;
        }
    }
    facts.is_intel_arc = best->vendor_id == kVendorIntel && best->is_arc;
    if (best->is_discrete) {
        facts.gpu_kind = GpuKind::Discrete;
        facts.has_discrete_gpu = true;
        facts.vram_bytes = best->vram_bytes;
    } else {
        facts.gpu_kind = GpuKind::Integrated;
    }
}
