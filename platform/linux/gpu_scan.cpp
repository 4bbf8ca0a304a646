#include <filesystem>
#include <string>

#include "platform/linux/gpu.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace fs = std::filesystem;

namespace {

// Primary nodes only: "card" followed by digits; connectors ("card0-DP-1") and render nodes are not.
bool is_card_node_name(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

bool is_arc_device(std::uint64_t device_id) {
    const auto family = (device_id >> 8) & 0xff;
    return family == 0x56 || family == 0x57;
}

GpuCandidate read_candidate(const fs::path& device_dir) {
    GpuCandidate candidate;
    // Both ids are read before the vendor decides anything.
    candidate.vendor_id = read_sysfs_hex(device_dir / "vendor").value_or(0);
    candidate.device_id = read_sysfs_hex(device_dir / "device").value_or(0);
    switch (candidate.vendor_id) {
        case kVendorNvidia:
            candidate.is_discrete = true;
            break;
        case kVendorAmd:
            if (const auto text = read_text_file(device_dir / "mem_info_vram_total")) {
                const auto vram = parse_sysfs_decimal(*text);
                if (vram && *vram != 0) {
                    candidate.is_discrete = true;
                    candidate.vram_bytes = *vram;
                }
            }
            break;
        case kVendorIntel:
            candidate.is_arc = is_arc_device(candidate.device_id);
            break;
        default:
            break;
    }
    return candidate;
}

}  // namespace

std::vector<GpuCandidate> scan_drm_gpus(const char* root) {
    std::vector<GpuCandidate> candidates;
    const fs::path root_path(root);
    if (!fs::exists(fs::status(root_path))) return candidates;

    for (const fs::directory_entry& entry : fs::directory_iterator(root_path)) {
        // Follows links; uses the iteration's cached type unless it is unknown or a link.
        if (!entry.is_directory()) continue;
        if (!is_card_node_name(entry.path().filename().native())) continue;
        GpuCandidate candidate = read_candidate(entry.path() / "device");
        if (candidate.vendor_id != 0) candidates.push_back(candidate);
    }
    return candidates;
}
