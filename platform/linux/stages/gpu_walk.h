#pragma once

#include <vector>

#include "platform/linux/seam/flags.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/sources/kfd.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/sources/pci.h"

// What a walk of the GPUs reads beyond what the classification needs.
enum class GpuPart : unsigned {
    // Every display and accelerator device on the PCI bus, joined to the card nodes, what the
    // NVIDIA library says of each, and AMD's compute targets: what the inventory lists.
    Devices,
    // Each device on the PCI bus with the memory in use beside its total (amdgpu's
    // mem_info_vram_used, the free and used bytes of the NVIDIA library's memory query): the
    // snapshot of the memory free now. Lists the bus as Devices does, nothing else of it.
    MemoryUse,
};
template <>
struct FlagEnum<GpuPart> : std::true_type {};
using GpuAsk = Flags<GpuPart>;

// One walk of a machine's GPUs.
struct GpuWalk {
    // The classification's card nodes, in directory order; their candidates after the NVIDIA
    // library's largest total was given to the NVIDIA ones.
    DrmCards cards;
    // When devices or memory use were asked: the bus, each device joined to its card node; else
    // empty.
    PciBus bus;
    // The one session's answers; not answered when no NVIDIA device was found.
    NvmlReport nvml;
    // amdkfd's GPU nodes, read only when devices were asked and one on the bus is AMD's.
    std::vector<KfdNode> kfd;
};

// The one walk of the GPUs of the machine at `root`. The DRM class folder is walked the
// classification's way, then, when asked, the PCI bus is listed and joined to its card nodes.
// Only if either found an NVIDIA device is the NVIDIA library asked, in one session and for what
// `ask` needs; every NVIDIA candidate then gets its largest total. Reads no PCI bus files unless
// devices or memory use are asked, and amdkfd's topology only for an AMD device on the bus when
// devices are. Throws as
// scan_drm_cards, read_pci_gpus and read_kfd_nodes.
GpuWalk walk_gpus(const MachineRoot& root, GpuAsk ask);
