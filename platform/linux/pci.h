#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A display (class 0x03) or processing-accelerator (class 0x12) device on the PCI bus, as its
// sysfs directory describes it. Numbers the kernel did not give are 0; texts it did not give
// are empty.
struct PciGpu {
    std::string slot;  // "0000:03:00.0"
    std::string path;  // its directory under the root
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t subsystem_vendor_id = 0;
    std::uint32_t subsystem_device_id = 0;
    std::uint32_t revision = 0;
    std::uint32_t class_code = 0;  // 24 bits: class, subclass, programming interface
    std::string driver;            // the name behind the "driver" link
    std::int32_t numa_node = -1;   // -1: the kernel names none
    std::string drm_card;          // "card1"
    std::uint64_t vram_bytes = 0;  // amdgpu's mem_info_vram_total
    std::string product_name;      // amdgpu's product_name, trimmed
};

// The display and accelerator devices of a PCI bus, in slot order (as lspci lists them).
struct PciBus {
    std::vector<PciGpu> gpus;
    // The bus was listed whole, or there is none; false when its folder exists but could not be
    // listed (not a folder, no permission, a failed read), so that `gpus` may be short.
    bool listed = true;
};

// Every display and accelerator device under `root`/sys/bus/pci/devices. A device whose class,
// vendor or device id cannot be read (one removed while it was read) is left out. Throws
// std::filesystem::filesystem_error, as the classification's DRM scan words it, when descriptors
// run out while listing a folder, std::bad_alloc on exhaustion, and as read_text_file.
PciBus read_pci_gpus(const std::string& root);

// True for the classes read_pci_gpus keeps.
bool is_gpu_class(std::uint32_t class_code) noexcept;
