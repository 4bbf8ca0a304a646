/*
 * Finds the graphics cards under a DRM directory and sorts out by PCI vendor what is known of
 * each. scan_drm_card_nodes narrows the directory's entries to card nodes and has
 * read_gpu_candidate read the "device" directory of each one; scan_drm_gpus collects the results
 * in a list. An id that cannot be read becomes 0, and a card whose vendor is 0 is left out.
 */
#include <filesystem>
#include <functional>
#include <string>

#include "platform/linux/directory.h"
#include "platform/linux/gpu.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace fs = std::filesystem;

// Primary nodes only: "card" followed by digits; connectors ("card0-DP-1") and render nodes are
// not.
bool is_card_node_name(const std::string& name) {
    // The size test refuses a bare "card", which would otherwise pass the loop below without a
    // single digit.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

namespace {

bool is_arc_device(std::uint64_t device_id) {
    // Bits 8 to 15 of the id: 0x56a0 gives 0x56 and matches, 0x4680 gives 0x46 and does not.
    const auto family = (device_id >> 8) & 0xff;
    return family == 0x56 || family == 0x57;
}

}  // namespace

GpuCandidate read_gpu_candidate(const fs::path& device_dir) {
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
                // A missing, unreadable or zero total leaves the card as not discrete with 0 bytes
                // of memory.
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

void scan_drm_card_nodes(const std::string& root,
                         const std::function<void(const fs::path&, const GpuCandidate&)>& found) {
    const fs::path root_path(root);
    const fs::file_type root_type = followed_type(root_path);
    if (root_type == fs::file_type::not_found) return;

    // Any error but a missing root ends the scan, as the standard iterator would.
    const WalkStop stop = walk_directory(root_path, [&](const dirent& entry) {
        const fs::path path = root_path / entry.d_name;
        if (!is_directory_entry(entry, path)) return;
        if (!is_card_node_name(path.filename().native())) return;
        const GpuCandidate candidate = read_gpu_candidate(path / "device");
        if (candidate.vendor_id != 0) found(path, candidate);
    });
    // Cards met before the error have already gone to `found`, but scan_drm_gpus loses its partial
    // list to the exception.
    if (stop.error != 0) raise_walk_error(stop, root_path);
}

std::vector<GpuCandidate> scan_drm_gpus(const std::string& root) {
    std::vector<GpuCandidate> candidates;
    scan_drm_card_nodes(root, [&](const fs::path&, const GpuCandidate& candidate) {
        candidates.push_back(candidate);
    });
    return candidates;
}
