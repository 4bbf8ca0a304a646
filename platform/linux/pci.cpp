#include "platform/linux/pci.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/linux/directory.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace {

// Bounds the names and texts kept from attribute files.
constexpr std::size_t kMaxName = 256;

// An id of up to 24 bits (a class code is the widest); empty when unreadable or not one.
std::optional<std::uint32_t> read_id_value(const std::string& path) {
    const auto value = read_sysfs_hex(path);
    if (!value || *value > 0xffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::uint32_t read_id(const std::string& path) {
    return read_id_value(path).value_or(0);
}

std::string link_name(const std::string& path) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length < 0 && errno == ENOMEM) throw std::bad_alloc();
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

// The lowest-numbered card node in a device's "drm" folder; none where there is no such folder
// or it cannot be read.
std::string first_card_node(const std::string& drm_dir) {
    std::string best;
    long best_number = -1;
    const WalkStop stop = walk_directory(drm_dir, [&](const dirent& entry) {
        const std::string_view name = entry.d_name;
        if (name.size() <= 4 || name.compare(0, 4, "card") != 0 || name.size() > 12) return;
        if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return;
        const long number = std::stol(std::string(name.substr(4)));
        if (best_number < 0 || number < best_number) {
            best = name;
            best_number = number;
        }
    });
    if (is_exhaustion(stop.error)) raise_walk_error(stop, drm_dir);
    return best;
}

// Whether `path` is missing, as opposed to there but not readable: it, a link's target or a
// folder on the way does not exist.
bool is_missing(const std::string& path) {
    std::error_code code;
    return std::filesystem::status(path, code).type() == std::filesystem::file_type::not_found;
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

PciBus read_pci_gpus(const std::string& root) {
    PciBus bus;
    const std::string devices = root + "/sys/bus/pci/devices";
    std::vector<std::string> slots;
    const WalkStop stop =
        walk_directory(devices, [&](const dirent& entry) { slots.emplace_back(entry.d_name); });
    if (is_exhaustion(stop.error)) raise_walk_error(stop, devices);
    // A machine without the bus has no devices on it; one whose bus cannot be listed may have
    // any number.
    bus.listed = stop.error == 0 || (stop.at_open && is_missing(devices));

    for (const std::string& slot : slots) {
        std::string dir = devices + '/';
        dir.append(slot).append("/");
        const std::uint32_t class_code = read_id(dir + "class");
        if (!is_gpu_class(class_code)) continue;
        PciGpu gpu;
        gpu.slot = clean_text(slot, kMaxName);
        gpu.path = dir;
        gpu.class_code = class_code;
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
        // The identity last: a device removed while it was read then fails here and is left
        // out, rather than listed with made-up ids or attributes of nothing.
        const auto vendor = read_id_value(dir + "vendor");
        const auto device = read_id_value(dir + "device");
        if (!vendor || !device) continue;
        gpu.vendor_id = *vendor;
        gpu.device_id = *device;
        bus.gpus.push_back(std::move(gpu));
    }
    std::sort(bus.gpus.begin(), bus.gpus.end(), slot_before);
    return bus;
}
