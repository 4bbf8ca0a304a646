#include <filesystem>
#include <string>
#include <utility>

#include "platform/linux/seam/directory.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/drm.h"

namespace fs = std::filesystem;

bool is_card_node_name(std::string_view name) noexcept {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

namespace {

bool is_arc_device(std::uint64_t device_id) {
    const auto family = (device_id >> 8) & 0xff;
    return family == 0x56 || family == 0x57;
}

}  // namespace

std::uint64_t read_vram_total(const std::string& device_dir) {
    const auto text = read_text_file(device_dir + "/mem_info_vram_total");
    if (!text) return 0;
    return parse_sysfs_decimal(*text).value_or(0);
}

std::optional<std::uint64_t> read_vram_used(const std::string& device_dir) {
    const auto text = read_text_file(device_dir + "/mem_info_vram_used");
    if (!text) return std::nullopt;
    return parse_sysfs_decimal(*text);
}

GpuCandidate gpu_candidate(std::uint64_t vendor_id, std::uint64_t device_id,
                           std::uint64_t amd_vram) noexcept {
    GpuCandidate candidate;
    candidate.vendor_id = vendor_id;
    candidate.device_id = device_id;
    switch (vendor_id) {
        case kVendorNvidia:
            candidate.is_discrete = true;
            break;
        case kVendorAmd:
            // Only a card that tells its own memory counts as discrete.
            candidate.is_discrete = amd_vram != 0;
            candidate.vram_bytes = amd_vram;
            break;
        case kVendorIntel:
            candidate.is_arc = is_arc_device(device_id);
            break;
        default:
            break;
    }
    return candidate;
}

GpuCandidate read_gpu_candidate(const std::string& device_dir) {
    // Both ids are read before the vendor decides anything.
    const std::uint64_t vendor = read_sysfs_hex(device_dir + "/vendor").value_or(0);
    const std::uint64_t device = read_sysfs_hex(device_dir + "/device").value_or(0);
    return gpu_candidate(vendor, device, vendor == kVendorAmd ? read_vram_total(device_dir) : 0);
}

DrmCards scan_drm_cards(const std::string& root) {
    DrmCards cards;
    const fs::path root_path(root);
    const fs::file_type root_type = followed_type(root_path);
    if (root_type == fs::file_type::not_found) return cards;

    // Any error but a missing root ends the scan, as the standard iterator would.
    const WalkStop stop = walk_directory(root_path, [&](const dirent& entry) {
        const fs::path path = root_path / entry.d_name;
        if (!is_directory_entry(entry, path)) return;
        if (!is_card_node_name(entry.d_name)) return;
        const GpuCandidate candidate = read_gpu_candidate((path / "device").native());
        if (candidate.vendor_id == 0) return;
        cards.candidates.push_back(candidate);
        cards.names.emplace_back(entry.d_name);
    });
    if (stop.error != 0) raise_walk_error(stop, root_path);
    return cards;
}

std::vector<GpuCandidate> scan_drm_gpus(const std::string& root) {
    return scan_drm_cards(root).candidates;
}
