#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// "card" followed by digits only: a primary node, not a connector or a render node.
bool is_card_node_name(const std::string& name);

// The candidate the vendor rules make of one PCI device directory (a card node's "device").
GpuCandidate read_gpu_candidate(const std::filesystem::path& device_dir);

// Hands each accepted card node (its path under `root`) and its candidate to `found`, in
// directory-iteration order; throws as scan_drm_gpus.
void scan_drm_card_nodes(
    const std::string& root,
    const std::function<void(const std::filesystem::path&, const GpuCandidate&)>& found);

// Candidates in directory-iteration order. A missing root gives none; any other filesystem
// error (the root or an entry cannot be read) propagates as std::filesystem::filesystem_error.
std::vector<GpuCandidate> scan_drm_gpus(const std::string& root);

std::uint64_t gpu_score(const GpuCandidate& candidate) noexcept;

// Index of the candidate the selection picks; candidates must not be empty.
std::size_t best_gpu_index(const std::vector<GpuCandidate>& candidates) noexcept;

// Writes the GPU fields of `facts` from the best candidate; leaves them alone when there is none.
void select_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts) noexcept;
