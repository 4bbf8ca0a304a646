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

// Every display and accelerator device under `root`/sys/bus/pci/devices, in slot order (as
// lspci lists them). A missing or unreadable tree gives none. Throws as read_text_file on
// exhaustion.
std::vector<PciGpu> read_pci_gpus(const std::string& root);

// True for the classes read_pci_gpus keeps.
bool is_gpu_class(std::uint32_t class_code) noexcept;
