#pragma once

// The memory free now: a snapshot of RAM, for the machine and for this process under its cgroup
// limits, and of each GPU's video memory. Unlike the facts, it changes from one moment to the
// next; it is read only when asked (ProbeAsk::available), from the probe's own readings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/meminfo.h"
#include "platform/linux/sources/pressure.h"
#include "platform/linux/stages/gpu_walk.h"

// One device's video memory, where its driver tells. A device whose used or free bytes exceed
// its total gave no consistent answer: both are then unknown, the total stays.
struct GpuMemoryUse {
    std::string slot;  // "0000:03:00.0", as the inventory lists it
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> used_bytes;
    std::optional<std::uint64_t> free_bytes;
};

// Pressure stall information now: the whole machine's and that of this process's cgroup on the
// unified hierarchy; either empty where there is none to read (no PSI, no unified hierarchy).
struct PressureNow {
    std::optional<PressureScope> machine;
    std::optional<PressureScope> cgroup;
};

// The snapshot of what is free now, which also carries the pressure on the resources when asked:
// the two change from one moment to the next, and a program that polls one polls the other.
struct AvailableMemory {
    // MemAvailable, at most MemTotal and the machine's RAM; empty where the kernel does not write
    // it (before 3.14).
    std::optional<std::uint64_t> machine_bytes;
    // The least left below a cgroup memory limit on this process's path (the tighter of
    // memory.max and memory.high at each level); empty without a limit, and where a limit is
    // there but could not be read.
    std::optional<std::uint64_t> cgroup_headroom_bytes;
    // The smaller of the two: what this process can take now. Empty when the machine's figure
    // is, even under a limit: the headroom alone would overstate it on a machine short of memory;
    // and empty where a limit could not be read, which would make it a guess.
    std::optional<std::uint64_t> process_bytes;
    std::vector<GpuMemoryUse> gpus;       // every device the bus listed, in slot order
    std::optional<PressureNow> pressure;  // when asked
};

// One device's memory from its total (0: unknown) and what its driver says is used and free;
// a free figure that is missing is the total less the used one. Used and free that together
// exceed the total contradict each other: both are then unknown, the total stays.
GpuMemoryUse gpu_memory_use(std::string slot, std::uint64_t total,
                            std::optional<std::uint64_t> used,
                            std::optional<std::uint64_t> free) noexcept;

// The snapshot from one probe's readings: /proc/meminfo beside the machine's RAM (sysinfo), the
// cgroup limits (read with CgroupPart::Headroom), and a GPU walk made with GpuPart::MemoryUse
// (devices joined to the NVIDIA library's by PCI slot).
AvailableMemory available_from(const Meminfo& meminfo, std::uint64_t ram_bytes,
                               const CgroupLimits& limits, const GpuWalk& walk);
