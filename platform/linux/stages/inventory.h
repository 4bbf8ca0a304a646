#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/pci.h"
#include "platform/linux/stages/cpu_inventory.h"
#include "platform/linux/stages/gpu_walk.h"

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
    // The compute targets: NVIDIA's library's, when it answered for this card ("12.4", "8.9"),
    // and amdkfd's node of this function ("gfx1103").
    std::string cuda_driver_version;
    std::string compute_capability;
    std::string gfx_target;
    std::uint64_t vram_bytes = 0;  // amdgpu's, or NVIDIA's library's for this card
    bool seen = false;             // the classification found it as a DRM card node
    bool chosen = false;           // and picked it as the best GPU
};

struct Inventory {
    CpuInventory cpu;
    std::vector<GpuEntry> gpus;  // in slot order
    // The PCI bus was listed, so `gpus` is every device on it (none where there is no bus);
    // false when the bus exists but could not be read, and the list may be short.
    bool gpus_listed = true;
};

// The inventory from one probe's readings of the machine at `root`: cpuinfo's names (finished),
// its one topology reading, the GPU walk with its devices (the NVIDIA library's devices and
// amdkfd's nodes joined by PCI slot), and the name databases the root names: at most one pass
// over each, and none over one no device needs. Throws std::bad_alloc on exhaustion.
Inventory inventory_from(CpuinfoNames names, GpuWalk walk, const MachineRoot& root,
                         CpuTopology& topology);

// The name of a kind: "vga", "3d", "display", "accelerator", "npu".
const char* gpu_entry_kind_name(GpuEntryKind kind) noexcept;
