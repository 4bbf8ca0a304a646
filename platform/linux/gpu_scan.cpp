#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "platform/linux/gpu.h"
#include "platform/linux/holder.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace fs = std::filesystem;

// Primary nodes only: "card" followed by digits; connectors ("card0-DP-1") and render nodes are
// not.
bool is_card_node_name(const std::string& name) {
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

namespace {

// The walk below stands in for std::filesystem::directory_iterator, whose increment cannot
// report a failed allocation (it ends the process instead). It raises the same
// filesystem_error texts, except that running out of memory raises std::bad_alloc.

[[noreturn]] void raise(const char* what, const fs::path* path, int error) {
    if (error == ENOMEM) throw std::bad_alloc();
    const std::error_code code(error, std::generic_category());
    if (path != nullptr) throw fs::filesystem_error(what, *path, code);
    throw fs::filesystem_error(what, code);
}

// The type after following links, as the throwing std::filesystem::status gives it: a missing
// target is not_found, not an error.
fs::file_type followed_type(const fs::path& path) {
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (status.type() == fs::file_type::none) raise("status", &path, code.value());
    return status.type();
}

DIR* open_directory(const fs::path& root) {
    DescriptorHolder fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) raise("directory iterator cannot open directory", &root, errno);
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) raise("directory iterator cannot open directory", &root, errno);
    fd.release();  // the stream owns it now
    return dir;
}

// The next entry other than "." and ".."; null at the end. An error on the first read is
// reported like a failure to open, as the standard iterator does.
const dirent* next_entry(DIR* dir, const fs::path& root, bool first) {
    for (;;) {
        errno = 0;
        // Each call has a stream of its own: readdir is only unsafe on a shared one.
        const dirent* entry = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            if (errno == 0) return nullptr;
            if (first) raise("directory iterator cannot open directory", &root, errno);
            raise("directory iterator cannot advance", nullptr, errno);
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) return entry;
    }
}

// Follows links; uses the type the directory read gave unless it is unknown or a link.
bool is_directory_entry(const dirent& entry, const fs::path& path) {
    switch (entry.d_type) {
        case DT_DIR:
            return true;
        case DT_REG:
        case DT_BLK:
        case DT_CHR:
        case DT_FIFO:
        case DT_SOCK:
            return false;
        default:  // DT_LNK, DT_UNKNOWN
            return followed_type(path) == fs::file_type::directory;
    }
}

}  // namespace

void scan_drm_card_nodes(const std::string& root,
                         const std::function<void(const fs::path&, const GpuCandidate&)>& found) {
    const fs::path root_path(root);
    const fs::file_type root_type = followed_type(root_path);
    if (root_type == fs::file_type::not_found) return;

    const DirectoryHolder dir(open_directory(root_path));
    for (const dirent* entry = next_entry(dir.get(), root_path, true); entry != nullptr;
         entry = next_entry(dir.get(), root_path, false)) {
        const fs::path path = root_path / entry->d_name;
        if (!is_directory_entry(*entry, path)) continue;
        if (!is_card_node_name(path.filename().native())) continue;
        const GpuCandidate candidate = read_gpu_candidate(path / "device");
        if (candidate.vendor_id != 0) found(path, candidate);
    }
}

std::vector<GpuCandidate> scan_drm_gpus(const std::string& root) {
    std::vector<GpuCandidate> candidates;
    scan_drm_card_nodes(root, [&](const fs::path&, const GpuCandidate& candidate) {
        candidates.push_back(candidate);
    });
    return candidates;
}
