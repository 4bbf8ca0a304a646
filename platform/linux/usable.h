#pragma once

#include <string>
#include <vector>

#include "core/hw_facts.h"
#include "platform/linux/machine_root.h"
#include "platform/linux/probe.h"

// What this process may use of the machine: the machine's facts lowered by its CPU affinity,
// its cgroup CPU quota and its cgroup memory limit. Each flag says that limit lowered a fact.
struct UsableFacts {
    HwFacts facts;
    bool cpu_affinity = false;  // the affinity mask holds fewer CPUs than the machine's count
    bool cpu_quota = false;     // a cgroup CPU quota lowered the logical CPU count
    bool memory_limit = false;  // a cgroup memory limit lowered the RAM
};

// `machine` is the machine probe of the same root; its cpuinfo places, when it kept them,
// spare reading cpuinfo a second time.
UsableFacts probe_usable_facts(const MachineReading& machine, const MachineRoot& root);

// The running process's usable facts, from the machine's facts (fill_hw_facts_platform).
UsableFacts fill_usable_facts_platform(const HwFacts& machine);

// The names of the limits that applied, in this fixed order: "cpu_affinity", "cpu_quota",
// "memory_limit".
std::vector<std::string> usable_limit_names(const UsableFacts& usable);
