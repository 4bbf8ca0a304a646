/*
 * Counts physical cores as the distinct (package, core) pairs among given CPUs, packed into 64-bit
 * keys and gathered in a set. One count reads the pairs from the topology files, the other takes
 * them from places already parsed out of cpuinfo. Both give up on the first CPU without a pair.
 */
#include "platform/linux/topology.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace {

std::uint64_t pair_key(std::int32_t package, std::int32_t core) {
    // Package 1 and core 2 give 0x100000002. The casts to 32 unsigned bits keep a negative core
    // from sign-extending over the package's half.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(package)) << 32 |
           static_cast<std::uint32_t>(core);
}

// The kernel writes -1 for an id it does not know.
std::optional<std::int32_t> read_id(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return std::nullopt;
    const auto id = parse_int(trim(*text));
    if (!id || *id < 0) return std::nullopt;
    return id;
}

}  // namespace

// An empty list opens no file and yields 0, not an empty optional.
std::optional<std::int32_t> count_topology_cores(const MachineRoot& root, const CpuList& cpus) {
    // A hash set keeps the cost linear in the CPUs asked about.
    std::unordered_set<std::uint64_t> pairs;
    pairs.reserve(cpus.size());
    const std::string cpu_dir = root_path(root, "/sys/devices/system/cpu/cpu");
    std::string path;
    for (const std::int32_t cpu : cpus) {
        path = cpu_dir;
        path += std::to_string(cpu);
        path += "/topology/";
        const std::size_t stem = path.size();
        path += "physical_package_id";
        const auto package = read_id(path);
        if (!package) return std::nullopt;
        // Cuts the path back to ".../topology/", so that the second file name reuses the same
        // buffer.
        path.resize(stem);
        path += "core_id";
        const auto core = read_id(path);
        if (!core) return std::nullopt;
        // Threads of one core share a pair: two CPUs both at (0, 0) add one entry.
        pairs.insert(pair_key(*package, *core));
    }
    return static_cast<std::int32_t>(pairs.size());
}

std::optional<std::int32_t> count_cpuinfo_cores(const std::vector<CpuPlace>& cpu_places,
                                                const CpuList& cpus) {
    std::unordered_map<std::int32_t, std::uint64_t> places;
    for (const CpuPlace& place : cpu_places) {
        // emplace keeps the first place when a processor number occurs twice.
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

std::optional<CpuList> read_online_cpus(const MachineRoot& root) {
    const auto text = read_text_file(root_path(root, "/sys/devices/system/cpu/online"));
    if (!text) return std::nullopt;
    return parse_cpu_list(*text);
}
