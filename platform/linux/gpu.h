#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hw_facts.h"

constexpr std::uint64_t kVendorNvidia = 0x10de;
constexpr std::uint64_t kVendorAmd = 0x1002;
constexpr std::uint64_t kVendorIntel = 0x8086;

// One primary DRM card node.
struct GpuCandidate {
    std::uint64_t vendor_id = 0;
    std::uint64_t device_id = 0;
    bool is_discrete = false;
    bool is_arc = false;
    std::uint64_t vram_bytes = 0;
};

// Candidates in directory-iteration order. A missing root gives none; any other filesystem
// error (the root or an entry cannot be read) propagates as std::filesystem::filesystem_error.
std::vector<GpuCandidate> scan_drm_gpus(const std::string& root);

std::uint64_t gpu_score(const GpuCandidate& candidate) noexcept;

// Writes the GPU fields of `facts` from the best candidate; leaves them alone when there is none.
void select_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts) noexcept;
