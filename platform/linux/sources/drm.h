#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/seam/machine_root.h"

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

// "card" followed by digits only: a primary node, not a connector ("card0-DP-1") or a render
// node. The one test of a card node's name, for the DRM class folder and a PCI device's "drm".
bool is_card_node_name(std::string_view name) noexcept;

// amdgpu's "mem_info_vram_total" in a PCI device folder (a path of the machine): its bytes, or 0
// when the file is missing, unreadable, malformed or holds 0. The one reading of that file;
// asked for AMD only.
std::uint64_t read_vram_total(const MachineRoot& root, const std::string& device_dir);

// amdgpu's "mem_info_vram_used" beside it: the bytes in use now (0 is an answer); empty when the
// file is missing, unreadable or malformed. Read only for the snapshot of the memory free now.
std::optional<std::uint64_t> read_vram_used(const MachineRoot& root, const std::string& device_dir);

// The vendor rules: the candidate a device of these ids makes, with `amd_vram` (read_vram_total)
// counted for an AMD one.
GpuCandidate gpu_candidate(std::uint64_t vendor_id, std::uint64_t device_id,
                           std::uint64_t amd_vram) noexcept;

// One card node the walk read: its name ("card1"), the ids its device's "vendor" and "device"
// files gave (empty where a file could not be read or parsed), and the candidate it made.
struct DrmCard {
    std::string name;
    std::optional<std::uint64_t> vendor_id;
    std::optional<std::uint64_t> device_id;
    std::optional<std::size_t> candidate;  // its index in DrmCards::candidates
};

// The card nodes of a DRM class folder, in directory-iteration order, and those that make
// candidates: a card node whose vendor id reads as 0 or not at all makes none, and one without a
// device id is a candidate of device id 0.
struct DrmCards {
    std::vector<GpuCandidate> candidates;
    std::vector<DrmCard> cards;
};

// The one walk of the machine's DRM class folder, `folder`. A missing folder gives none; any
// other filesystem error (the folder or an entry cannot be read) propagates as
// std::filesystem::filesystem_error.
DrmCards scan_drm_cards(const MachineRoot& root, std::string_view folder = "/sys/class/drm");

// The candidates alone.
std::vector<GpuCandidate> scan_drm_gpus(const MachineRoot& root,
                                        std::string_view folder = "/sys/class/drm");
