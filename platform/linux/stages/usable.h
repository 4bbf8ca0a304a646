#pragma once

#include <string>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpuinfo.h"

// What this process may use of the machine: the machine's facts lowered by its CPU affinity,
// its cgroup CPU quota and its cgroup memory limit. Each flag says that limit lowered a fact.
struct UsableFacts {
    HwFacts facts;
    bool cpu_affinity = false;  // the affinity mask holds fewer CPUs than the machine's count
    bool cpu_quota = false;     // a cgroup CPU quota lowered the logical CPU count
    bool memory_limit = false;  // a cgroup memory limit lowered the RAM
};

// The usable view of the machine at `root`, from the facts its probe found and the places of
// the same probe's cpuinfo pass (probe_machine asks it with ProbeAsk::usable), and the cgroup
// limits on this process's path (read_cgroup_limits of the same root).
UsableFacts probe_usable_facts(const HwFacts& machine, const std::vector<CpuPlace>& cpuinfo_places,
                               const MachineRoot& root, const CgroupLimits& limits);

// As above, with the limits read here.
UsableFacts probe_usable_facts(const HwFacts& machine, const std::vector<CpuPlace>& cpuinfo_places,
                               const MachineRoot& root);

// The names of the limits that applied, in this fixed order: "cpu_affinity", "cpu_quota",
// "memory_limit".
std::vector<std::string> usable_limit_names(const UsableFacts& usable);
