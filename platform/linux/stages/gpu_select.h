#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/sources/drm.h"

// The classification's choice among the DRM scan's candidates.

std::uint64_t gpu_score(const GpuCandidate& candidate) noexcept;

// The NVIDIA rule: every NVIDIA candidate becomes discrete with at least `max_total` bytes, the
// largest total the library gave (nvml_max_total); 0 changes nothing.
void apply_nvml_total(std::vector<GpuCandidate>& candidates, std::uint64_t max_total) noexcept;

// Index of the candidate the selection picks; candidates must not be empty.
std::size_t best_gpu_index(const std::vector<GpuCandidate>& candidates) noexcept;

// Writes the GPU fields of `facts` from the best candidate; leaves them alone when there is none.
void select_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts) noexcept;
