#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/affinity.h"

// What this process may use of the machine: the machine's facts lowered by its CPU affinity,
// its cgroup CPU quota and its cgroup memory limit. Each flag says that limit lowered a fact.
struct UsableFacts {
    HwFacts facts;
    bool cpu_affinity = false;  // the affinity mask holds fewer CPUs than the machine's count
    bool cpu_quota = false;     // a cgroup CPU quota lowered the logical CPU count
    bool memory_limit = false;  // a cgroup memory limit lowered the RAM
};

// Where the usable-facts probe reads from. The fixed sources read the running system; tests
// point the roots at fixture trees and give their own affinity.
struct UsableSources {
    std::string proc_root;   // "/proc": self/cgroup, self/mountinfo, cpuinfo
    std::string sys_root;    // "/sys": devices/system/cpu/...
    std::string mount_root;  // "": put in front of the cgroup mount points mountinfo names
    // The CPUs this process may run on; empty optional when unknown.
    std::optional<CpuList> (*affinity)();
};

UsableSources linux_usable_sources();

UsableFacts probe_usable_facts(const HwFacts& machine, const UsableSources& sources);

// The running process's usable facts, from the machine's facts (fill_hw_facts_platform).
UsableFacts fill_usable_facts_platform(const HwFacts& machine);

// The names of the limits that applied, in this fixed order: "cpu_affinity", "cpu_quota",
// "memory_limit".
std::vector<std::string> usable_limit_names(const UsableFacts& usable);
