#pragma once

// The one reader of the kernel's CPU topology under /sys/devices/system/cpu, for the usable view
// and the inventory alike. The kernel writes -1 for an id it does not know: an id below 0 counts
// as unknown here, as a missing or malformed file does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/cpuinfo.h"

// Where a CPU sits: (physical package id, core id).
using CpuCore = std::pair<std::int32_t, std::int32_t>;

// Reads the folders cpuN of one machine, one after another, through one path buffer.
struct CpuTopologyReader {
    explicit CpuTopologyReader(const MachineRoot& root);

    // topology/{physical_package_id,core_id}; empty when either is missing or unknown.
    std::optional<CpuCore> core(std::int32_t cpu);
    // cpu_capacity (ARM's relative capacity); empty when missing or malformed.
    std::optional<std::int32_t> capacity(std::int32_t cpu);

    std::string cpu_dir;  // ".../sys/devices/system/cpu/cpu"
    std::string path;

private:
    const std::string& file(std::int32_t cpu, const char* name);
};

// A kernel CPU list file under the root, such as "/sys/devices/system/cpu/online" (the CPUs the
// kernel has online); empty optional when unreadable or malformed.
std::optional<CpuList> read_cpu_list(const MachineRoot& root, std::string_view absolute);

// Distinct (package, core) pairs among `cpus`, from the topology files. Empty optional when any
// of these CPUs has no known pair: a partial count would be wrong.
std::optional<std::int32_t> count_topology_cores(const MachineRoot& root, const CpuList& cpus);

// The same count from cpuinfo's places, matched to `cpus` by their "processor" numbers. Empty
// optional when any of these CPUs has no pair there (ARM, POWER and others write no ids).
std::optional<std::int32_t> count_cpuinfo_cores(const std::vector<CpuPlace>& places,
                                                const CpuList& cpus);
