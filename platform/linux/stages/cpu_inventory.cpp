/*
 * Builds the CPU part of the inventory from cpuinfo's names and the cached topology, filling in
 * what each source allows and leaving the rest at its default. The CPU numbers are first made
 * sorted and unique, and the places are then gathered in that same order, so an index into one is
 * an index into the other. Socket and core totals come from the places. The performance and
 * efficiency split is tried from the two core PMU lists first and from the CPU capacities after
 * that.
 */
#include "platform/linux/stages/cpu_inventory.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "platform/linux/sources/cpu_isa.h"
#include "platform/linux/sources/topology.h"

namespace {

using Places = std::vector<std::optional<CpuCore>>;

// Distinct cores among `cpus`; the CPU count where the topology is not known. `all` is sorted,
// so each CPU is found in logarithmic time.
std::int32_t count_cores(const Places& places, const std::vector<std::int32_t>& all,
                         const CpuList& cpus) {
    std::set<CpuCore> cores;
    for (std::int32_t cpu : cpus) {
        const auto at = std::lower_bound(all.begin(), all.end(), cpu);
        // A list read from another file may name a CPU that `all` lacks; it has no place to look
        // up and is left out.
        if (at == all.end() || *at != cpu) continue;
        const auto& place = places[static_cast<std::size_t>(at - all.begin())];
        // One unplaced CPU drops the cores gathered so far and makes every listed CPU count as a
        // core, since a mix of the two would mean neither.
        if (!place) return static_cast<std::int32_t>(cpus.size());
        cores.insert(*place);
    }
    return static_cast<std::int32_t>(cores.size());
}

}  // namespace

CpuInventory cpu_inventory_from(CpuinfoNames names, const MachineRoot& root,
                                CpuTopology& topology) {
    CpuInventory cpu;
    cpu.model_names = std::move(names.names);
    cpu.vendor = std::move(names.vendor);
    cpu.extensions = std::move(names.extensions);
    cpu.x86_64_level = x86_64_level(cpu.extensions);

    std::vector<std::int32_t> cpus = std::move(names.processors);
    if (cpus.empty()) {
        if (auto online = read_cpu_list(root, topology, "/sys/devices/system/cpu/online")) {
            cpus = std::move(*online);
        }
    }
    // std::unique drops only adjacent duplicates and count_cores searches by halves, so both need
    // this order.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    cpu.threads = static_cast<std::int32_t>(cpus.size());

    Places places;
    places.reserve(cpus.size());
    // Starting false for an empty list keeps sockets and cores at 0, which means unknown.
    bool all_placed = !cpus.empty();
    for (std::int32_t n : cpus) {
        places.push_back(topology_core(root, topology, n));
        all_placed = all_placed && places.back().has_value();
    }
    if (all_placed) {
        std::set<std::int32_t> packages;
        // The fallback value is never used here, as all_placed holds; it only avoids an unchecked
        // access.
        for (const auto& place : places)
            packages.insert(place.value_or(CpuCore{}).first);
        cpu.sockets = static_cast<std::int32_t>(packages.size());
        cpu.cores = count_cores(places, cpus, cpus);
    }

    // x86 hybrids: the kernel's two core PMUs list their CPUs.
    const auto big = read_cpu_list(root, topology, "/sys/devices/cpu_core/cpus");
    const auto little = read_cpu_list(root, topology, "/sys/devices/cpu_atom/cpus");
    if (big && little && !big->empty() && !little->empty()) {
        cpu.performance_cores = count_cores(places, cpus, *big);
        cpu.efficiency_cores = count_cores(places, cpus, *little);
        return cpu;
    }
    // ARM: cores of the highest capacity perform; any lower capacity is an efficiency core.
    std::vector<std::int32_t> capacities;
    for (std::int32_t n : cpus) {
        const auto capacity = topology_capacity(root, topology, n);
        // A single CPU without a capacity ends the attempt, leaving both split counts at 0.
        if (!capacity) return cpu;
        capacities.push_back(*capacity);
    }
    if (capacities.empty()) return cpu;
    // With capacities 1024, 1024, 871 and 446 for CPUs 0 to 3, `fast` gets 0 and 1, and `slow`
    // gets 2 and 3.
    const std::int32_t top = *std::max_element(capacities.begin(), capacities.end());
    CpuList fast, slow;
    for (std::size_t i = 0; i < cpus.size(); ++i)
        (capacities[i] == top ? fast : slow).push_back(cpus[i]);
    // Equal capacities everywhere mean there is no split to report.
    if (slow.empty()) return cpu;
    cpu.performance_cores = count_cores(places, cpus, fast);
    cpu.efficiency_cores = count_cores(places, cpus, slow);
    return cpu;
}
