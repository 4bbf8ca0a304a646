#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/affinity.h"
#include "platform/linux/cpuinfo.h"
#include "platform/linux/machine_root.h"

// Distinct (package, core) pairs among `cpus`, from
// /sys/devices/system/cpu/cpuN/topology/{physical_package_id,core_id}. Empty optional when any
// of these CPUs has no readable, non-negative pair: a partial count would be wrong.
std::optional<std::int32_t> count_topology_cores(const MachineRoot& root, const CpuList& cpus);

// The same count from cpuinfo's places (parse_cpuinfo_places), matched to `cpus` by their
// "processor" numbers. Empty optional when any of these CPUs has no pair there (ARM, POWER and
// others write no ids).
std::optional<std::int32_t> count_cpuinfo_cores(const std::vector<CpuPlace>& places,
                                                const CpuList& cpus);

// The CPUs the kernel has online (/sys/devices/system/cpu/online).
std::optional<CpuList> read_online_cpus(const MachineRoot& root);
