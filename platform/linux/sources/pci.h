#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/seam/flags.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/drm.h"

// A display (class 0x03) or processing-accelerator (class 0x12) device on the PCI bus, as its
// sysfs directory describes it, joined to the DRM card node the classification read for it.
// Numbers the kernel did not give are 0; texts it did not give are empty.
struct PciGpu {
    std::string slot;  // "0000:03:00.0"
    // Ids are read as the classification reads a card's, 64 bits wide.
    std::uint64_t vendor_id = 0;
    std::uint64_t device_id = 0;
    std::uint64_t subsystem_vendor_id = 0;
    std::uint64_t subsystem_device_id = 0;
    std::uint64_t revision = 0;
    std::uint64_t class_code = 0;  // 24 bits: class, subclass, programming interface
    std::string driver;            // the name behind the "driver" link
    std::int32_t numa_node = -1;   // -1: the kernel names none
    std::string drm_card;          // "card1"
    std::string product_name;      // amdgpu's product_name, trimmed
    // Index of drm_card's candidate among the DRM walk's; empty when the classification has no
    // candidate for this device (no card node, or one without a vendor id).
    std::optional<std::size_t> card;
    // By the classification's vendor rules: its own candidate's where it saw the card, else the
    // same rules over this device's ids. vram_bytes is amdgpu's memory total (read_vram_total).
    bool is_discrete = false;
    std::uint64_t vram_bytes = 0;
    // amdgpu's memory in use (read_vram_used), when asked; empty for other vendors.
    std::optional<std::uint64_t> vram_used;
};

// The display and accelerator devices of a PCI bus, in slot order (as lspci lists them).
struct PciBus {
    std::vector<PciGpu> gpus;
    // The bus was listed whole, or there is none; false when its folder exists but could not be
    // listed (not a folder, no permission, a failed read), so that `gpus` may be short.
    bool listed = true;
};

// What a listing of the bus reads beyond each device's identity and attributes.
enum class PciPart : unsigned {
    VramUsed,  // amdgpu's memory in use, for each AMD device
};
template <>
struct FlagEnum<PciPart> : std::true_type {};
using PciAsk = Flags<PciPart>;

// Every display and accelerator device under the machine's /sys/bus/pci/devices, joined by card
// node name to `cards`, the DRM walk of the same machine. What the walk read of a device (its
// "vendor" and "device", its vendor rules, amdgpu's memory) is taken from there, not read again;
// a device whose card node gave no ids is left out, as one removed while it was read. A device
// without a card node reads its own ids, last, and is left out when they cannot be read. What
// `ask` adds is read last. Throws std::filesystem::filesystem_error, as the classification's
// DRM scan words it, when descriptors run out while listing a folder, std::bad_alloc on
// exhaustion, and as read_text_file.
PciBus read_pci_gpus(const MachineRoot& root, const DrmCards& cards = {}, PciAsk ask = {});

// True for the classes read_pci_gpus keeps.
bool is_gpu_class(std::uint64_t class_code) noexcept;

// The one parser of PCI slots: "DDDD:BB:DD.F" in hexadecimal, either case, with a domain of 1 to
// 8 digits (sysfs writes 4, NVIDIA's library 8). Gives a key that orders slots as lspci does
// (domain, bus, device, function) and is equal for two texts of the same function; empty
// optional for any other text.
std::optional<std::uint64_t> parse_pci_slot(std::string_view text) noexcept;

// The key parse_pci_slot gives the function at `domain` and `location`, the 16-bit bus, device
// and function as the kernel packs them for a PCI device id ((bus << 8) | (device << 3) |
// function); empty optional for a location past 16 bits or a domain past 32.
std::optional<std::uint64_t> pci_slot_key(std::uint64_t domain, std::uint64_t location) noexcept;
