#pragma once

#include <string>

// Writes a sysfs-shaped CPU tree for `cpus` logical CPUs under `root`:
// devices/system/cpu/{online,cpuN/topology/{physical_package_id,core_id}}, laid out like
// synthetic_x86_cpuinfo (two threads per core, more packages as the count grows).
// Returns false when it cannot be written.
bool write_synthetic_topology(const std::string& root, int cpus);
