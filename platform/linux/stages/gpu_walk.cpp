#include "platform/linux/stages/gpu_walk.h"
#include "platform/linux/stages/gpu_select.h"

#include <algorithm>

GpuWalk walk_gpus(const MachineRoot& root, GpuAsk ask) {
    GpuWalk walk;
    walk.cards = scan_drm_cards(root_path(root, "/sys/class/drm"));
    std::vector<GpuCandidate>& candidates = walk.cards.candidates;
    if (ask.devices || ask.memory_use) {
        walk.bus = read_pci_gpus(root_path(root, ""), walk.cards, PciAsk{ask.memory_use});
    }

    const auto on_bus = [&](std::uint64_t vendor) {
        return std::any_of(walk.bus.gpus.begin(), walk.bus.gpus.end(),
                           [&](const PciGpu& gpu) { return gpu.vendor_id == vendor; });
    };
    if (ask.devices && on_bus(kVendorAmd)) walk.kfd = read_kfd_nodes(root_path(root, ""));

    const bool nvidia_card = std::any_of(
        candidates.begin(), candidates.end(),
        [](const GpuCandidate& candidate) { return candidate.vendor_id == kVendorNvidia; });
    if (!nvidia_card && !on_bus(kVendorNvidia)) return walk;

    walk.nvml =
        nvml_session(root.nvml_library.c_str(), NvmlAsk{ask.devices, ask.devices, ask.memory_use});
    apply_nvml_total(candidates, nvml_max_total(walk.nvml));
    return walk;
}
