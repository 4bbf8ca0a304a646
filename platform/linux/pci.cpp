#include "platform/linux/pci.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace {

// Bounds the names and texts kept from attribute files.
constexpr std::size_t kMaxName = 256;

struct DirHolder {
    DIR* dir;
    explicit DirHolder(const std::string& path) : dir(::opendir(path.c_str())) {
        if (dir == nullptr && errno == ENOMEM) throw std::bad_alloc();
    }
    ~DirHolder() {
        if (dir != nullptr) ::closedir(dir);
    }
    DirHolder(const DirHolder&) = delete;
    DirHolder& operator=(const DirHolder&) = delete;
};

// Entry names other than "." and "..".
std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    DirHolder holder(path);
    if (holder.dir == nullptr) return names;
    // Each call walks its own stream; readdir is only unsafe when threads share one.
    while (const dirent* entry = ::readdir(holder.dir)) {  // NOLINT(concurrency-mt-unsafe)
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

std::uint32_t read_id(const std::string& path) {
    const auto value = read_sysfs_hex(path);
    return value && *value <= 0xffffffu ? static_cast<std::uint32_t>(*value) : 0;
}

std::string link_name(const std::string& path) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
    const std::string_view text(target, static_cast<std::size_t>(length));
    const std::size_t slash = text.rfind('/');
    return clean_text(slash == std::string_view::npos ? text : text.substr(slash + 1), kMaxName);
}

std::int32_t read_numa_node(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return -1;
    const auto node = parse_int(trim(*text));
    return node && *node >= 0 ? *node : -1;
}

std::string first_card_node(const std::string& drm_dir) {
    std::string best;
    long best_number = -1;
    for (const std::string& name : list_directory(drm_dir)) {
        if (name.size() <= 4 || name.compare(0, 4, "card") != 0 || name.size() > 12) continue;
        if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long number = std::stol(name.substr(4));
        if (best_number < 0 || number < best_number) {
            best = name;
            best_number = number;
        }
    }
    return best;
}

// Slot order as lspci sorts: domain, bus, device, function, all hexadecimal.
bool slot_before(const PciGpu& a, const PciGpu& b) {
    const auto key = [](const std::string& slot) {
        std::uint64_t parts[4] = {0, 0, 0, 0};
        std::size_t part = 0;
        for (char c : slot) {
            if (c == ':' || c == '.') {
                if (++part == 4) break;
                continue;
            }
            const int digit = hex_value(c);
            if (digit >= 0 && parts[part] < (std::uint64_t{1} << 32)) {
                parts[part] = parts[part] * 16 + static_cast<std::uint64_t>(digit);
            }
        }
        return std::make_tuple(parts[0], parts[1], parts[2], parts[3]);
    };
    return std::make_pair(key(a.slot), a.slot) < std::make_pair(key(b.slot), b.slot);
}

}  // namespace

bool is_gpu_class(std::uint32_t class_code) noexcept {
    const std::uint32_t base = class_code >> 16;
    return base == 0x03 || base == 0x12;
}

std::vector<PciGpu> read_pci_gpus(const std::string& root) {
    std::vector<PciGpu> gpus;
    const std::string devices = root + "/sys/bus/pci/devices/";
    for (const std::string& slot : list_directory(devices)) {
        const std::string dir = devices + slot + "/";
        const std::uint32_t class_code = read_id(dir + "class");
        if (!is_gpu_class(class_code)) continue;
        PciGpu gpu;
        gpu.slot = clean_text(slot, kMaxName);
        gpu.path = dir;
        gpu.class_code = class_code;
        gpu.vendor_id = read_id(dir + "vendor");
        gpu.device_id = read_id(dir + "device");
        gpu.subsystem_vendor_id = read_id(dir + "subsystem_vendor");
        gpu.subsystem_device_id = read_id(dir + "subsystem_device");
        gpu.revision = read_id(dir + "revision");
        gpu.driver = link_name(dir + "driver");
        gpu.numa_node = read_numa_node(dir + "numa_node");
        gpu.drm_card = first_card_node(dir + "drm");
        if (const auto text = read_text_file(dir + "mem_info_vram_total")) {
            gpu.vram_bytes = parse_sysfs_decimal(*text).value_or(0);
        }
        if (const auto text = read_text_file(dir + "product_name")) {
            gpu.product_name = clean_text(trim(*text), kMaxName);
        }
        gpus.push_back(std::move(gpu));
    }
    std::sort(gpus.begin(), gpus.end(), slot_before);
    return gpus;
}
