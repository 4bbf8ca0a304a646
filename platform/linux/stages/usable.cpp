#include "platform/linux/stages/usable.h"

#include <algorithm>

#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/topology.h"

namespace {

// Physical cores of `cpus`: the kernel's topology files first, then cpuinfo's ids.
std::optional<std::int32_t> count_cores(const std::vector<CpuPlace>& places,
                                        const MachineRoot& root, CpuTopology& topology,
                                        const CpuList& cpus) {
    if (const auto cores = count_topology_cores(root, topology, cpus)) return cores;
    return count_cpuinfo_cores(places, cpus);
}

}  // namespace

UsableFacts probe_usable_facts(const HwFacts& machine, const std::vector<CpuPlace>& cpuinfo_places,
                               const MachineRoot& root, CpuTopology& topology,
                               const CgroupLimits& limits) {
    UsableFacts usable;
    usable.facts = machine;
    HwFacts& facts = usable.facts;

    const std::optional<CpuList> affinity = ask_affinity(root);
    const bool affinity_known = affinity && !affinity->empty();  // a running process has a CPU
    if (affinity_known) {
        const auto allowed = static_cast<std::int32_t>(affinity->size());
        if (machine.logical_threads < 1) {
            facts.logical_threads = allowed;  // learned, not a limit
        } else if (allowed < machine.logical_threads) {
            facts.logical_threads = allowed;
            usable.cpu_affinity = true;
        }
    }
    // Allowed every CPU the machine counted, the process has the machine's cores: cpuinfo's
    // ids are the topology files' values wherever the kernel writes them. Only a machine
    // without them, or a narrower mask, needs the per-CPU topology reads.
    const bool every_cpu =
        affinity_known && static_cast<std::int32_t>(affinity->size()) == machine.logical_threads;
    if (!(every_cpu && machine.physical_cores > 0)) {
        // Without an affinity, the cores of every online CPU.
        const std::optional<CpuList> online =
            affinity_known ? std::nullopt
                           : read_cpu_list(root, topology, "/sys/devices/system/cpu/online");
        const CpuList* cpus =
            affinity_known ? &*affinity : (online && !online->empty() ? &*online : nullptr);
        if (cpus != nullptr) {
            if (const auto cores = count_cores(cpuinfo_places, root, topology, *cpus)) {
                facts.physical_cores = *cores;
            }
        }
    }

    if (limits.cpus && *limits.cpus < facts.logical_threads) {
        facts.logical_threads = *limits.cpus;
        usable.cpu_quota = true;
    }
    usable.quota_cpus = limits.cpu_quota;
    // The tighter of the hard limit and the throttle; the hard one names a tie.
    const auto& hard = limits.memory_bytes;
    const auto& high = limits.memory_high_bytes;
    const bool high_binds = high && (!hard || *high < *hard);
    const std::optional<std::uint64_t> tighter = high_binds ? high : hard;
    if (tighter && *tighter < machine.ram_bytes) {
        facts.ram_bytes = *tighter;
        (high_binds ? usable.memory_high : usable.memory_limit) = true;
    }
    usable.memory_limit_unreadable = limits.memory_unreadable;

    // A core is usable only through one of its usable threads.
    if (facts.logical_threads > 0) {
        facts.physical_cores = std::min(facts.physical_cores, facts.logical_threads);
    }
    return usable;
}

std::vector<std::string> usable_limit_names(const UsableFacts& usable) {
    std::vector<std::string> names;
    for (const UsableLimit& limit : kUsableLimits) {
        if (usable.*limit.applied) names.emplace_back(limit.name);
    }
    return names;
}
