#pragma once

#include <optional>
#include <vector>

#include "core/export.h"
#include "core/hw_facts.h"
#include "platform/linux/seam/flags.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/available.h"
#include "platform/linux/stages/inventory.h"
#include "platform/linux/stages/usable.h"

// What one probe reads beyond the machine's facts, which it always reads.
enum class ProbePart : unsigned {
    Usable,     // what this process may use of the machine
    Inventory,  // every GPU and the CPU, named
    Available,  // the memory free now: RAM, this process's, each GPU's
    // With Available: the pressure on the CPU, memory and I/O now, the machine's and this
    // process's cgroup's. Nothing else reads it.
    Pressure,
};
template <>
struct FlagEnum<ProbePart> : std::true_type {};
using ProbeAsk = Flags<ProbePart>;

// One probe's answers.
struct Probe {
    HwFacts facts;
    std::optional<UsableFacts> usable;         // when asked
    std::optional<Inventory> inventory;        // when asked
    std::optional<AvailableMemory> available;  // when asked
    // The classification's GPU candidates, in directory order, after the NVIDIA rule.
    std::vector<GpuCandidate> gpu_candidates;
};

// The one probe of the machine at `root`, behind every entry point: the memory stage, one pass
// over cpuinfo for the counts (and the places and names when asked), the thread-count guard,
// one walk of the GPUs with at most one session with the NVIDIA library, then what `ask` adds
// from those same readings (one reading of the CPU topology for the usable view and the
// inventory alike, the cgroup limits read once for the usable view and the snapshot alike, with
// /proc/meminfo beside them). Each file is read at most once. The facts never depend on `ask`.
// Throws std::filesystem::filesystem_error only when "/sys/class/drm" exists but cannot be read,
// or when descriptors run out; std::bad_alloc on exhaustion. Every other missing source leaves
// zeros.
Probe probe_machine(const MachineRoot& root, ProbeAsk ask);

// Probe of the running machine: probe_machine(linux_machine_root(), {}).facts.
DORED_API HwFacts fill_hw_facts_platform();
