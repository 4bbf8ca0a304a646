/*
 * Answers questions about CPU topology from files under the root, through a cache the caller owns,
 * and counts distinct cores either from those files or from cpuinfo's places. The cached readers
 * look in their own map of CpuTopology first; on a miss they read, store the answer and return it.
 * A failed reading is stored too, as an empty optional, so it is not tried again. Nothing
 * refreshes an entry or ties it to a root, so one CpuTopology must serve a single root.
 */
#include "platform/linux/sources/topology.h"

#include <unordered_set>

#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/affinity.h"

namespace {

// The package takes the upper 32 bits and the core the lower: package 1, core 2 gives 0x100000002.
// Both pass through uint32_t first, because a negative core widened directly would fill the
// package's bits with its sign.
std::uint64_t pair_key(std::int32_t package, std::int32_t core) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(package)) << 32 |
           static_cast<std::uint32_t>(core);
}

std::string cpu_file(std::int32_t cpu, const char* name) {
    std::string path = "/sys/devices/system/cpu/cpu";
    path += std::to_string(cpu);
    path += '/';
    path += name;
    return path;
}

std::optional<std::int32_t> read_number(const MachineRoot& root, const std::string& path) {
    const auto text = read_text_file(root, path);
    if (!text) return std::nullopt;
    return parse_int(trim(*text));
}

// An id the kernel knows: -1 is its word for one it does not.
std::optional<std::int32_t> read_id(const MachineRoot& root, const std::string& path) {
    const auto id = read_number(root, path);
    if (!id || *id < 0) return std::nullopt;
    return id;
}

}  // namespace

std::optional<CpuCore> topology_core(const MachineRoot& root, CpuTopology& topology,
                                     std::int32_t cpu) {
    const auto known = topology.cores.find(cpu);
    if (known != topology.cores.end()) return known->second;
    std::optional<CpuCore> found;
    if (const auto package = read_id(root, cpu_file(cpu, "topology/physical_package_id"))) {
        if (const auto core = read_id(root, cpu_file(cpu, "topology/core_id"))) {
            found = CpuCore(*package, *core);
        }
    }
    topology.cores.emplace(cpu, found);
    return found;
}

std::optional<std::int32_t> topology_capacity(const MachineRoot& root, CpuTopology& topology,
                                              std::int32_t cpu) {
    const auto known = topology.capacities.find(cpu);
    if (known != topology.capacities.end()) return known->second;
    const auto capacity = read_number(root, cpu_file(cpu, "cpu_capacity"));
    topology.capacities.emplace(cpu, capacity);
    return capacity;
}

std::optional<CpuList> read_cpu_list(const MachineRoot& root, CpuTopology& topology,
                                     std::string_view absolute) {
    // The map's std::less<> compares a string_view with its string keys directly, so a hit builds
    // no std::string; only storing a new entry does.
    const auto known = topology.lists.find(absolute);
    if (known != topology.lists.end()) return known->second;
    const auto text = read_text_file(root, absolute);
    std::optional<CpuList> cpus = text ? parse_cpu_list(*text) : std::nullopt;
    topology.lists.emplace(std::string(absolute), cpus);
    return cpus;
}

std::optional<std::int32_t> count_topology_cores(const MachineRoot& root, CpuTopology& topology,
                                                 const CpuList& cpus) {
    // A hash set keeps the cost linear in the CPUs asked about.
    std::unordered_set<std::uint64_t> pairs;
    pairs.reserve(cpus.size());
    for (const std::int32_t cpu : cpus) {
        const auto core = topology_core(root, topology, cpu);
        // Readings made before this point stay in the cache, so a later call repeats none of them.
        if (!core) return std::nullopt;
        // Threads of one core share a key: CPUs 0 and 4 both at (0, 0) count once. An empty `cpus`
        // gives 0, not an empty optional.
        pairs.insert(pair_key(core->first, core->second));
    }
    return static_cast<std::int32_t>(pairs.size());
}

std::optional<std::int32_t> count_cpuinfo_cores(const std::vector<CpuPlace>& cpu_places,
                                                const CpuList& cpus) {
    std::unordered_map<std::int32_t, std::uint64_t> places;
    for (const CpuPlace& place : cpu_places) {
        // emplace keeps the first place when a processor number repeats.
        places.emplace(place.processor, pair_key(place.physical_id, place.core_id));
    }
    std::unordered_set<std::uint64_t> pairs;
    pairs.reserve(cpus.size());
    for (const std::int32_t cpu : cpus) {
        const auto found = places.find(cpu);
        if (found == places.end()) return std::nullopt;
        pairs.insert(found->second);
    }
    return static_cast<std::int32_t>(pairs.size());
}
