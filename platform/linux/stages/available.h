#pragma once

// The memory free now: a snapshot of RAM, for the machine and for this process under its cgroup
// limits, and of each GPU's video memory. Unlike the facts, it changes from one moment to the
// next; it is read only when asked (ProbeAsk::available), from the probe's own readings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sources/meminfo.h"
#include "platform/linux/stages/gpu_walk.h"

// One device's video memory, where its driver tells. A device whose used or free bytes exceed
// its total gave no consistent answer: both are then unknown, the total stays.
struct GpuMemoryUse {
    std::string slot;  // "0000:03:00.0", as the inventory lists it
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> used_bytes;
    std::optional<std::uint64_t> free_bytes;
};

struct AvailableMemory {
    // MemAvailable, at most MemTotal; empty where the kernel does not write it (before 3.14).
    std::optional<std::uint64_t> machine_bytes;
    // The least left below a cgroup memory limit on this process's path; empty without a limit.
    std::optional<std::uint64_t> cgroup_headroom_bytes;
    // The smaller of the two: what this process can take now. Empty when the machine's figure
    // is, even under a limit: the headroom alone would overstate it on a machine short of memory.
    std::optional<std::uint64_t> process_bytes;
    std::vector<GpuMemoryUse> gpus;  // every device the bus listed, in slot order
};

// One device's memory from its total (0: unknown) and what its driver says is used and free;
// a free figure that is missing is the total less the used one.
GpuMemoryUse gpu_memory_use(std::string slot, std::uint64_t total,
                            std::optional<std::uint64_t> used,
                            std::optional<std::uint64_t> free) noexcept;

// The snapshot from one probe's readings: /proc/meminfo, the cgroup headroom (CgroupLimits, read
// with CgroupAsk::headroom), and a GPU walk made with GpuAsk::memory_use (devices joined to the
// NVIDIA library's by PCI slot).
AvailableMemory available_from(const Meminfo& meminfo,
                               std::optional<std::uint64_t> cgroup_headroom_bytes,
                               const GpuWalk& walk);
