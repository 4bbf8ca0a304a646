#include "platform/linux/stages/available.h"

#include <algorithm>
#include <utility>

#include "platform/linux/sources/drm.h"
#include "platform/linux/sources/pci.h"

GpuMemoryUse gpu_memory_use(std::string slot, std::uint64_t total,
                            std::optional<std::uint64_t> used,
                            std::optional<std::uint64_t> free) noexcept {
    GpuMemoryUse use;
    use.slot = std::move(slot);
    if (total == 0) return use;  // nothing to measure the rest against
    use.total_bytes = total;
    // More in use or free than the card has: the answer contradicts itself, and clamping would
    // report a full or an empty card that nobody measured.
    if ((used && *used > total) || (free && *free > total)) return use;
    if (used && free && *free > total - *used) return use;
    use.used_bytes = used;
    use.free_bytes = free;
    if (!free && used) use.free_bytes = total - *used;
    return use;
}

AvailableMemory available_from(const Meminfo& meminfo, std::uint64_t ram_bytes,
                               const CgroupLimits& limits, const GpuWalk& walk) {
    AvailableMemory available;
    available.machine_bytes = machine_available_bytes(meminfo);
    // Never more than the machine has: a meminfo without MemTotal bounds nothing by itself.
    if (available.machine_bytes && ram_bytes != 0) {
        available.machine_bytes = std::min(*available.machine_bytes, ram_bytes);
    }
    if (!limits.memory_unreadable) {
        available.cgroup_headroom_bytes = limits.memory_headroom_bytes;
        if (available.machine_bytes) {
            available.process_bytes =
                limits.memory_headroom_bytes
                    ? std::min(*available.machine_bytes, *limits.memory_headroom_bytes)
                    : *available.machine_bytes;
        }
    }

    for (const PciGpu& gpu : walk.bus.gpus) {
        std::uint64_t total = 0;
        std::optional<std::uint64_t> used;
        std::optional<std::uint64_t> free;
        if (gpu.vendor_id == kVendorAmd) {
            total = gpu.vram_bytes;
            used = gpu.vram_used;
        } else if (gpu.vendor_id == kVendorNvidia) {
            // The library's devices join by bus address, whatever the width of its domain.
            const auto slot = parse_pci_slot(gpu.slot);
            for (const NvmlGpu& reported : walk.nvml.gpus) {
                if (!slot || parse_pci_slot(reported.bus_id) != slot) continue;
                if (reported.memory_answered) {
                    total = reported.memory_total;
                    used = reported.memory_used;
                    free = reported.memory_free;
                }
                break;
            }
        }
        available.gpus.push_back(gpu_memory_use(gpu.slot, total, used, free));
    }
    return available;
}
