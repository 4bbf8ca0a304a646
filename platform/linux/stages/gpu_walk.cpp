/*
 * Gathers the GPU readings of one machine in dependency order: card nodes, then the bus joined to
 * them, then the vendor sources that those two results call for.
 */
#include "platform/linux/stages/gpu_walk.h"

#include <algorithm>

#include "platform/linux/stages/gpu_select.h"

GpuWalk walk_gpus(const MachineRoot& root, GpuAsk ask) {
    GpuWalk walk;
    walk.cards = scan_drm_cards(root);
    // A reference into the result, so the totals applied at the end reach the caller.
    std::vector<GpuCandidate>& candidates = walk.cards.candidates;
    const bool devices = ask.has(GpuPart::Devices);
    const bool memory_use = ask.has(GpuPart::MemoryUse);
    if (devices || memory_use) {
        walk.bus =
            read_pci_gpus(root, walk.cards, memory_use ? PciAsk(PciPart::VramUsed) : PciAsk());
    }

    // Finds nothing when the bus was not read, which leaves the card nodes alone to decide about
    // NVIDIA.
    const auto on_bus = [&](std::uint64_t vendor) {
        return std::any_of(walk.bus.gpus.begin(), walk.bus.gpus.end(),
                           [&](const PciGpu& gpu) { return gpu.vendor_id == vendor; });
    };
    if (devices && on_bus(kVendorAmd)) walk.kfd = read_kfd_nodes(root);

    const bool nvidia_card = std::any_of(
        candidates.begin(), candidates.end(),
        [](const GpuCandidate& candidate) { return candidate.vendor_id == kVendorNvidia; });
    if (!nvidia_card && !on_bus(kVendorNvidia)) return walk;

    // Stays empty when neither part is asked; the session still runs, for the largest total.
    NvmlAsk nvml;
    if (devices) nvml = nvml | NvmlPart::Devices;
    if (memory_use) nvml = nvml | NvmlPart::MemoryUse;
    walk.nvml = ask_nvml(root, nvml);
    apply_nvml_total(candidates, nvml_max_total(walk.nvml));
    return walk;
}
