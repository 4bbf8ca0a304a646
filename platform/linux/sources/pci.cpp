#include "platform/linux/sources/pci.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/linux/seam/directory.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"

namespace {

std::uint64_t read_id(const MachineRoot& root, const std::string& path) {
    return read_sysfs_hex(root, path).value_or(0);
}

std::string link_name(const MachineRoot& root, const std::string& path) {
    const auto target = read_link(root, path);
    if (!target) return {};
    const std::string_view text = *target;
    const std::size_t slash = text.rfind('/');
    return clean_text(slash == std::string_view::npos ? text : text.substr(slash + 1),
                      kMaxNameBytes);
}

std::int32_t read_numa_node(const MachineRoot& root, const std::string& path) {
    const auto text = read_text_file(root, path);
    if (!text) return -1;
    const auto node = parse_int(trim(*text));
    return node && *node >= 0 ? *node : -1;
}

// Whether card node `a` has a lower number than `b`, both named as is_card_node_name allows:
// compared as numbers of any length, leading zeros aside.
bool lower_card(std::string_view a, std::string_view b) {
    const auto digits = [](std::string_view name) {
        name.remove_prefix(4);
        while (name.size() > 1 && name.front() == '0')
            name.remove_prefix(1);
        return name;
    };
    const std::string_view x = digits(a);
    const std::string_view y = digits(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// The lowest-numbered card node in a device's "drm" folder; none where there is no such folder
// or it cannot be read.
std::string first_card_node(const MachineRoot& root, const std::string& drm_dir) {
    std::string best;
    const WalkStop stop = walk_directory(root, drm_dir, [&](const dirent& entry) {
        const std::string_view name = entry.d_name;
        if (!is_card_node_name(name)) return;
        if (best.empty() || lower_card(name, best)) best = name;
    });
    if (is_exhaustion(stop.error)) raise_walk_error(root, stop, drm_dir);
    return best;
}

// Slot order as lspci sorts: domain, bus, device, function; a name that is no slot (none the
// kernel writes) after every slot, by its text.
bool slot_before(const PciGpu& a, const PciGpu& b) {
    const auto key = [](const PciGpu& gpu) {
        const auto slot = parse_pci_slot(gpu.slot);
        return std::make_tuple(!slot.has_value(), slot.value_or(0), std::string_view(gpu.slot));
    };
    return key(a) < key(b);
}

// The card node `name` among the DRM walk's; null when the walk read none of that name.
const DrmCard* walked_card(const DrmCards& cards, const std::string& name) {
    if (name.empty()) return nullptr;
    for (const DrmCard& card : cards.cards) {
        if (card.name == name) return &card;
    }
    return nullptr;
}

}  // namespace

bool is_gpu_class(std::uint64_t class_code) noexcept {
    const std::uint64_t base = class_code >> 16;
    return base == 0x03 || base == 0x12;
}

std::optional<std::uint64_t> parse_pci_slot(std::string_view text) noexcept {
    std::uint64_t parts[4] = {0, 0, 0, 0};
    std::size_t part = 0;
    std::size_t digits = 0;
    const char separators[3] = {':', ':', '.'};
    for (const char c : text) {
        if (part < 3 && c == separators[part]) {
            if (digits == 0) return std::nullopt;
            ++part;
            digits = 0;
            continue;
        }
        const int digit = hex_value(c);
        if (digit < 0 || ++digits > 8) return std::nullopt;
        parts[part] = parts[part] * 16 + static_cast<std::uint64_t>(digit);
    }
    if (part != 3 || digits == 0 || parts[1] > 0xff || parts[2] > 0x1f || parts[3] > 7) {
        return std::nullopt;
    }
    return pci_slot_key(parts[0], parts[1] << 8 | parts[2] << 3 | parts[3]);
}

std::optional<std::uint64_t> pci_slot_key(std::uint64_t domain, std::uint64_t location) noexcept {
    if (location > 0xffff || domain > 0xffffffff) return std::nullopt;
    return domain << 16 | location;
}

PciBus read_pci_gpus(const MachineRoot& root, const DrmCards& cards, PciAsk ask) {
    PciBus bus;
    const std::string devices = "/sys/bus/pci/devices";
    std::vector<std::string> slots;
    const WalkStop stop = walk_directory(
        root, devices, [&](const dirent& entry) { slots.emplace_back(entry.d_name); });
    if (is_exhaustion(stop.error)) raise_walk_error(root, stop, devices);
    // A machine without the bus has no devices on it; one whose bus cannot be listed may have
    // any number.
    bus.listed = stop.error == 0 || (stop.at_open && stat_type(root, devices) ==
                                                         std::filesystem::file_type::not_found);

    std::string dir;
    for (const std::string& slot : slots) {
        // Built in place: one buffer, no temporary string per device.
        dir.assign(devices).append("/").append(slot);
        const std::size_t stem = dir.size();
        const auto at = [&](const char* name) -> const std::string& {
            dir.resize(stem);
            return dir.append("/").append(name);
        };
        const std::uint64_t class_code = read_id(root, at("class"));
        if (!is_gpu_class(class_code)) continue;
        PciGpu gpu;
        gpu.slot = clean_text(slot, kMaxNameBytes);
        gpu.class_code = class_code;
        gpu.subsystem_vendor_id = read_id(root, at("subsystem_vendor"));
        gpu.subsystem_device_id = read_id(root, at("subsystem_device"));
        gpu.revision = read_id(root, at("revision"));
        gpu.driver = link_name(root, at("driver"));
        gpu.numa_node = read_numa_node(root, at("numa_node"));
        gpu.drm_card = first_card_node(root, at("drm"));
        if (const auto text = read_text_file(root, at("product_name"))) {
            gpu.product_name = clean_text(trim(*text), kMaxNameBytes);
        }
        // The identity last: a device removed while it was read then fails here and is left
        // out, rather than listed with made-up ids or attributes of nothing. The DRM walk read
        // this same folder's ids through the card node's "device" link, before.
        const DrmCard* card = walked_card(cards, gpu.drm_card);
        const auto vendor = card ? card->vendor_id : read_sysfs_hex(root, at("vendor"));
        const auto device = card ? card->device_id : read_sysfs_hex(root, at("device"));
        if (!vendor || !device) continue;
        gpu.vendor_id = *vendor;
        gpu.device_id = *device;
        gpu.card = card ? card->candidate : std::nullopt;
        dir.resize(stem);
        const GpuCandidate candidate =
            gpu.card ? cards.candidates[*gpu.card]
                     : gpu_candidate(gpu.vendor_id, gpu.device_id,
                                     gpu.vendor_id == kVendorAmd ? read_vram_total(root, dir) : 0);
        gpu.is_discrete = candidate.is_discrete;
        gpu.vram_bytes = gpu.vendor_id == kVendorAmd ? candidate.vram_bytes : 0;
        if (ask.has(PciPart::VramUsed) && gpu.vendor_id == kVendorAmd) {
            gpu.vram_used = read_vram_used(root, dir);
        }
        bus.gpus.push_back(std::move(gpu));
    }
    std::sort(bus.gpus.begin(), bus.gpus.end(), slot_before);
    return bus;
}
