/*
 * Scans the DRM card nodes and, on request, the PCI bus, opens an NVML session only if either
 * shows an NVIDIA vendor id, then raises the NVIDIA candidates to that session's largest memory
 * total.
 */
#include "platform/linux/gpu_walk.h"

#include <algorithm>

GpuWalk walk_gpus(const MachineRoot& root, GpuAsk ask) {
    GpuWalk walk;
    walk.cards = scan_drm_cards(root_path(root, "/sys/class/drm"));
    std::vector<GpuCandidate>& candidates = walk.cards.candidates;
    if (ask.devices) walk.bus = read_pci_gpus(root_path(root, ""), walk.cards);

    const auto nvidia = [](std::uint64_t vendor) { return vendor == kVendorNvidia; };
    const bool nvidia_card =
        std::any_of(candidates.begin(), candidates.end(),
                    [&](const GpuCandidate& candidate) { return nvidia(candidate.vendor_id); });
    // Without ask.devices the bus list stays empty, so only a card node can lead to a session.
    const bool nvidia_device =
        std::any_of(walk.bus.gpus.begin(), walk.bus.gpus.end(),
                    [&](const PciGpu& gpu) { return nvidia(gpu.vendor_id); });
    if (!nvidia_card && !nvidia_device) return walk;

    walk.nvml = nvml_session(root.nvml_library.c_str(), NvmlAsk{ask.devices});
    apply_nvml_total(candidates, nvml_max_total(walk.nvml));
    return walk;
}
