#include "platform/linux/sources/topology.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"

namespace {

std::uint64_t pair_key(std::int32_t package, std::int32_t core) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(package)) << 32 |
           static_cast<std::uint32_t>(core);
}

std::optional<std::int32_t> read_number(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_int(trim(*text));
}

// An id the kernel knows: -1 is its word for one it does not.
std::optional<std::int32_t> read_id(const std::string& path) {
    const auto id = read_number(path);
    if (!id || *id < 0) return std::nullopt;
    return id;
}

}  // namespace

CpuTopologyReader::CpuTopologyReader(const MachineRoot& root)
    : cpu_dir(root_path(root, "/sys/devices/system/cpu/cpu")) {}

const std::string& CpuTopologyReader::file(std::int32_t cpu, const char* name) {
    path = cpu_dir;
    path += std::to_string(cpu);
    path += '/';
    path += name;
    return path;
}

std::optional<CpuCore> CpuTopologyReader::core(std::int32_t cpu) {
    const auto package = read_id(file(cpu, "topology/physical_package_id"));
    if (!package) return std::nullopt;
    const auto core = read_id(file(cpu, "topology/core_id"));
    if (!core) return std::nullopt;
    return CpuCore(*package, *core);
}

std::optional<std::int32_t> CpuTopologyReader::capacity(std::int32_t cpu) {
    return read_number(file(cpu, "cpu_capacity"));
}

std::optional<CpuList> read_cpu_list(const MachineRoot& root, std::string_view absolute) {
    const auto text = read_text_file(root_path(root, absolute));
    if (!text) return std::nullopt;
    return parse_cpu_list(*text);
}

std::optional<std::int32_t> count_topology_cores(const MachineRoot& root, const CpuList& cpus) {
    // A hash set keeps the cost linear in the CPUs asked about.
    std::unordered_set<std::uint64_t> pairs;
    pairs.reserve(cpus.size());
    CpuTopologyReader topology(root);
    for (const std::int32_t cpu : cpus) {
        const auto core = topology.core(cpu);
        if (!core) return std::nullopt;
        pairs.insert(pair_key(core->first, core->second));
    }
    return static_cast<std::int32_t>(pairs.size());
}

std::optional<std::int32_t> count_cpuinfo_cores(const std::vector<CpuPlace>& cpu_places,
                                                const CpuList& cpus) {
    std::unordered_map<std::int32_t, std::uint64_t> places;
    for (const CpuPlace& place : cpu_places) {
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
