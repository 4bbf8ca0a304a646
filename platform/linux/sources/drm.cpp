/*
 * Walks a DRM class folder and records each card node with its ids and, where the vendor id is
 * nonzero, a GPU candidate. scan_drm_cards drives the work: the name test picks the entries, sysfs
 * reads supply the ids, and gpu_candidate applies the vendor rules to plain numbers without
 * touching the machine. Cards and candidates grow together in one result, and nothing is kept
 * between calls.
 */
#include <filesystem>
#include <string>
#include <utility>

#include "platform/linux/seam/directory.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/drm.h"

namespace fs = std::filesystem;

bool is_card_node_name(std::string_view name) noexcept {
    // A bare "card" fails on its length, so the loop below has at least one character to test.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

namespace {

bool is_arc_device(std::uint64_t device_id) {
    // The low byte does not matter: 0x56a0 shifts to 0x56 and matches, as does 0x5690.
    const auto family = (device_id >> 8) & 0xff;
    return family == 0x56 || family == 0x57;
}

}  // namespace

std::uint64_t read_vram_total(const MachineRoot& root, const std::string& device_dir) {
    const auto text = read_text_file(root, device_dir + "/mem_info_vram_total");
    if (!text) return 0;
    return parse_sysfs_decimal(*text).value_or(0);
}

std::optional<std::uint64_t> read_vram_used(const MachineRoot& root,
                                            const std::string& device_dir) {
    const auto text = read_text_file(root, device_dir + "/mem_info_vram_used");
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
            // The vendor id alone decides here; vram_bytes stays 0.
            candidate.is_discrete = true;
            break;
        case kVendorAmd:
            // Only a card that tells its own memory counts as discrete.
            candidate.is_discrete = amd_vram != 0;
            candidate.vram_bytes = amd_vram;
            break;
        case kVendorIntel:
            // An Arc device is marked only by is_arc: is_discrete stays false and vram_bytes 0.
            candidate.is_arc = is_arc_device(device_id);
            break;
        default:
            break;
    }
    return candidate;
}

DrmCards scan_drm_cards(const MachineRoot& root, std::string_view folder) {
    DrmCards cards;
    // Tested before the walk, because an error from the walk itself is raised below.
    if (followed_type(root, folder) == fs::file_type::not_found) return cards;

    // Any error but a missing folder ends the scan, as the standard iterator would.
    std::string path;
    const WalkStop stop = walk_directory(root, folder, [&](const dirent& entry) {
        // Rebuilt from the folder for each entry, since the previous card left "/device" on the
        // end.
        path.assign(folder).append("/").append(entry.d_name);
        if (!is_directory_entry(root, entry, path)) return;
        if (!is_card_node_name(entry.d_name)) return;
        DrmCard card;
        card.name = entry.d_name;
        // Both ids are read before the vendor decides anything.
        path.append("/device");
        card.vendor_id = read_sysfs_hex(root, path + "/vendor");
        card.device_id = read_sysfs_hex(root, path + "/device");
        // A missing vendor id and a zero one meet here; such a card is still listed, with
        // `candidate` empty.
        const std::uint64_t vendor = card.vendor_id.value_or(0);
        if (vendor != 0) {
            // Taken before the push, so the size is the new element's index: 0 for the first
            // candidate. An index stays valid when the vector reallocates.
            card.candidate = cards.candidates.size();
            cards.candidates.push_back(
                gpu_candidate(vendor, card.device_id.value_or(0),
                              vendor == kVendorAmd ? read_vram_total(root, path) : 0));
        }
        cards.cards.push_back(std::move(card));
    });
    if (stop.error != 0) raise_walk_error(root, stop, folder);
    return cards;
}

std::vector<GpuCandidate> scan_drm_gpus(const MachineRoot& root, std::string_view folder) {
    return scan_drm_cards(root, folder).candidates;
}
