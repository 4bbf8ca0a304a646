#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/topology.h"

// What this process may use of the machine: the machine's facts under its CPU affinity, its
// cgroup CPU quota and its cgroup memory limit. Each flag says that limit lowered a fact.
//
// The counts come from the kernel's view of this process where it gives one: the logical CPUs
// its affinity allows, and the cores among those from the topology files (cpuinfo's ids where
// there are none). The machine's facts count cores from cpuinfo's ids alone, so where cpuinfo
// carries none (ARM, POWER, RISC-V) the machine has 0 cores while this view counts them: the one
// place where this view can show more than the machine, and so a higher class. Otherwise it only
// ever has less.
struct UsableFacts {
    HwFacts facts;
    bool cpu_affinity = false;  // the affinity mask holds fewer CPUs than the machine's count
    bool cpu_quota = false;     // a cgroup CPU quota lowered the logical CPU count
    bool memory_limit = false;  // a cgroup memory limit (memory.max) lowered the RAM
    bool memory_high = false;   // memory.high lowered it further than any memory.max
    // A memory limit is there but could not be read: the RAM is the machine's, or a limit's that
    // could, and may be less.
    bool memory_limit_unreadable = false;
    // The cgroup CPU quota as it is (1.5), which the logical count rounds up; empty without one.
    std::optional<double> quota_cpus;
};

// The usable view of the machine at `root`, from the facts its probe found, the places of the
// same probe's cpuinfo pass, its one topology reading, and the cgroup limits on this process's
// path (read_cgroup_limits of the same root).
UsableFacts probe_usable_facts(const HwFacts& machine, const std::vector<CpuPlace>& cpuinfo_places,
                               const MachineRoot& root, CpuTopology& topology,
                               const CgroupLimits& limits);

// Every limit the usable view can name, each with its flag: the one list of their names, in
// the order they are named.
struct UsableLimit {
    const char* name;
    bool UsableFacts::* applied;
};
inline constexpr UsableLimit kUsableLimits[] = {
    {"cpu_affinity", &UsableFacts::cpu_affinity},
    {"cpu_quota", &UsableFacts::cpu_quota},
    {"memory_limit", &UsableFacts::memory_limit},
    {"memory_high", &UsableFacts::memory_high},
    {"memory_limit_unreadable", &UsableFacts::memory_limit_unreadable},
};

// The names of the limits that applied, in the order of kUsableLimits.
std::vector<std::string> usable_limit_names(const UsableFacts& usable);
