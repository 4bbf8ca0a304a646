#pragma once

// The one reader of the kernel's CPU topology under /sys/devices/system/cpu, for the usable view
// and the inventory alike: one reading per probe, which both take their answers from, so that
// each file is read once however many stages ask. The kernel writes -1 for an id it does not
// know: an id below 0 counts as unknown here, as a missing or malformed file does.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/cpuinfo.h"

// Where a CPU sits: (physical package id, core id).
using CpuCore = std::pair<std::int32_t, std::int32_t>;

// What one probe has read of the topology so far, each answer kept from its first reading.
struct CpuTopology {
    std::unordered_map<std::int32_t, std::optional<CpuCore>> cores;
    std::unordered_map<std::int32_t, std::optional<std::int32_t>> capacities;
    std::map<std::string, std::optional<CpuList>, std::less<>> lists;
};

// cpuN/topology/{physical_package_id,core_id}; empty when either is missing or unknown.
std::optional<CpuCore> topology_core(const MachineRoot& root, CpuTopology& topology,
                                     std::int32_t cpu);

// cpuN/cpu_capacity (ARM's relative capacity); empty when missing or malformed.
std::optional<std::int32_t> topology_capacity(const MachineRoot& root, CpuTopology& topology,
                                              std::int32_t cpu);

// A kernel CPU list file of the machine, such as "/sys/devices/system/cpu/online" (the CPUs the
// kernel has online); empty optional when unreadable or malformed.
std::optional<CpuList> read_cpu_list(const MachineRoot& root, CpuTopology& topology,
                                     std::string_view absolute);

// Distinct (package, core) pairs among `cpus`, from the topology files. Empty optional when any
// of these CPUs has no known pair: a partial count would be wrong.
std::optional<std::int32_t> count_topology_cores(const MachineRoot& root, CpuTopology& topology,
                                                 const CpuList& cpus);

// The same count from cpuinfo's places, matched to `cpus` by their "processor" numbers. Empty
// optional when any of these CPUs has no pair there (ARM, POWER and others write no ids).
std::optional<std::int32_t> count_cpuinfo_cores(const std::vector<CpuPlace>& places,
                                                const CpuList& cpus);
