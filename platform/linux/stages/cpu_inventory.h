#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/topology.h"

// Which CPU this is, as lscpu would name it. Counts of 0 are unknown.
struct CpuInventory {
    // One name per kind of core, in the order cpuinfo first lists them; an empty entry is a
    // kind of core that cannot be named (an ARM part not in the table).
    std::vector<std::string> model_names;
    std::string vendor;  // empty when unknown
    std::int32_t sockets = 0;
    std::int32_t cores = 0;
    std::int32_t threads = 0;
    // The kernel's own split into performance and efficiency cores; both 0 when it gives none.
    std::int32_t performance_cores = 0;
    std::int32_t efficiency_cores = 0;
    // The instruction set extensions every CPU lists, under the kernel's names (x86's flags,
    // ARM's Features), in the order the first CPU lists them; none where a CPU's are unknown.
    std::vector<std::string> extensions;
    // The x86-64 micro-architecture level (1 to 4) of those extensions; 0 for none.
    std::int32_t x86_64_level = 0;
};

// The CPU's inventory from cpuinfo's names and flags (the pass of cpuinfo.h, finished) and the
// kernel's topology under the root, through the probe's one reading of it (the CPUs online where
// cpuinfo numbers none, where each sits, cpu_core and cpu_atom, ARM's cpu_capacity). Missing
// sources leave their fields unknown. Throws as read_text_file on exhaustion.
CpuInventory cpu_inventory_from(CpuinfoNames names, const MachineRoot& root, CpuTopology& topology);
