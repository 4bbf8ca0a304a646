#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/affinity.h"

// Distinct (package, core) pairs among `cpus`, from
// `sys_root`/devices/system/cpu/cpuN/topology/{physical_package_id,core_id}. Empty optional when
// any of these CPUs has no readable, non-negative pair: a partial count would be wrong.
std::optional<std::int32_t> count_topology_cores(const std::string& sys_root, const CpuList& cpus);

// The same count from the "physical id" and "core id" lines of a cpuinfo text, matched to `cpus`
// by their "processor" numbers. Empty optional when any of these CPUs has no pair there (ARM,
// POWER and others write no ids).
std::optional<std::int32_t> count_cpuinfo_cores(std::string_view cpuinfo, const CpuList& cpus);

// The CPUs the kernel has online (`sys_root`/devices/system/cpu/online).
std::optional<CpuList> read_online_cpus(const std::string& sys_root);
