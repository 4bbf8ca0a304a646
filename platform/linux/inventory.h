#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/cpu_inventory.h"
#include "platform/linux/machine_root.h"
#include "platform/linux/pci.h"
#include "platform/linux/probe.h"

// What a GPU entry is, from its PCI class (and, for class 0x12, whether it is a laptop NPU).
enum class GpuEntryKind : std::uint8_t { Vga, ThreeD, Display, Accelerator, Npu };

// One display or accelerator device with its names and the classification's view of it.
// Empty texts and a vram_bytes of 0 are unknown.
struct GpuEntry {
    PciGpu pci;
    GpuEntryKind kind = GpuEntryKind::Display;
    std::string vendor_name;  // the PCI ids database's, as lspci prints it
    std::string device_name;
    std::string subsystem_name;
    std::string product_name;    // what the card is sold as
    std::string driver_version;  // NVIDIA's, when its library answered for this card
    std::uint64_t vram_bytes = 0;
    bool is_discrete = false;  // by the classification's vendor rules
    bool seen = false;         // the classification found it as a DRM card node
    bool chosen = false;       // and picked it as the best GPU
};

struct Inventory {
    CpuInventory cpu;
    std::vector<GpuEntry> gpus;  // in slot order
    // The PCI bus was listed, so `gpus` is every device on it (none where there is no bus);
    // false when the bus exists but could not be read, and the list may be short.
    bool gpus_listed = true;
    // The GPU fields exactly as the classification's GPU stage writes them on this machine
    // (its walk, vendor rules, NVML rule and selection), learned from the same NVML session.
    HwFacts classification_gpu;
};

// Where one inventory reads from: the machine, and the databases, named apart since they belong
// to the system's packages rather than to the machine.
struct InventorySources {
    MachineRoot machine;
    std::vector<std::string> pci_ids_paths;  // the first that opens is used
    std::string amdgpu_ids_path;
};

// The running machine, the PCI ids database named by DORED_PCI_IDS when set (and then only that
// file), else the usual places, and libdrm's table.
InventorySources linux_inventory_sources();

// One inventory: at most one pass over each database and one session with the NVIDIA library,
// opened only when an NVIDIA display or accelerator device (or card node) exists. Throws as the
// classification's probe when the DRM class directory exists but cannot be read, and
// std::bad_alloc on exhaustion.
Inventory read_inventory(const InventorySources& sources);

// The machine's reading and its inventory from one probe: the probe's memory and CPU stages, and
// the GPU fields from the inventory's view of the classification, so the NVIDIA library is
// opened once for both. The reading equals read_machine's on the same machine.
struct MachineAndInventory {
    MachineReading machine;
    Inventory inventory;
};
MachineAndInventory probe_with_inventory(const InventorySources& sources, bool keep_cpu_places);

// The name of a kind: "vga", "3d", "display", "accelerator", "npu".
const char* gpu_entry_kind_name(GpuEntryKind kind) noexcept;
