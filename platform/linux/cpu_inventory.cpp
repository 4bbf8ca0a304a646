/*
 * Names the CPU and counts its sockets, cores and threads from cpuinfo and sysfs under a given
 * root. Lines go one at a time into CpuNameScan::line, which fills the current block, and
 * end_block turns that block into a processor number, a name and a vendor. cpu_inventory_from then
 * looks up the package and core of each CPU and splits the cores into fast and slow ones. Its
 * sorted CPU list and `places` run in parallel, index by index, and count_cores relies on both the
 * order and the match.
 */
#include "platform/linux/cpu_inventory.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/linux/affinity.h"
#include "platform/linux/arm_parts.h"
#include "platform/linux/line_reader.h"
#include "platform/linux/sysfs.h"
#include "platform/linux/text.h"

namespace {

constexpr std::size_t kMaxName = 256;

std::optional<std::int32_t> read_int(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_int(trim(*text));
}

// (package, core) of a CPU; empty when either file is missing.
std::optional<std::pair<std::int32_t, std::int32_t>> core_of(const std::string& cpu_dir) {
    const auto package = read_int(cpu_dir + "topology/physical_package_id");
    const auto core = read_int(cpu_dir + "topology/core_id");
    if (!package || !core) return std::nullopt;
    return std::make_pair(*package, *core);
}

std::string cpu_dir(const std::string& root, std::int32_t cpu) {
    return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
}

// Distinct cores among `cpus`; the CPU count where the topology is not readable. `all` is
// sorted, so each CPU is found in logarithmic time.
std::int32_t count_cores(
    const std::vector<std::optional<std::pair<std::int32_t, std::int32_t>>>& places,
    const std::vector<std::int32_t>& all, const CpuList& cpus) {
    // Core ids can repeat from one package to the next, so the pair is the key: (0, 0) and (1, 0)
    // are two cores, while two threads that both give (0, 0) are one.
    std::set<std::pair<std::int32_t, std::int32_t>> cores;
    for (std::int32_t cpu : cpus) {
        const auto at = std::lower_bound(all.begin(), all.end(), cpu);
        // A listed CPU that `all` lacks has no place to look up, so it adds no core.
        if (at == all.end() || *at != cpu) continue;
        const auto& place = places[static_cast<std::size_t>(at - all.begin())];
        if (!place) return static_cast<std::int32_t>(cpus.size());
        cores.insert(*place);
    }
    return static_cast<std::int32_t>(cores.size());
}

std::optional<CpuList> read_cpu_list(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_cpu_list(trim(*text));
}

}  // namespace

void CpuNameScan::end_block() {
    // Nothing to close after a repeated empty line, or when the text already ended with one, so
    // calling this again does no harm.
    if (!any_block) return;
    any_block = false;
    // Taken before the name is looked for, so a block that names nothing still counts as a thread.
    if (block.processor >= 0) processors.push_back(block.processor);
    std::string name;
    std::string block_vendor = block.vendor_id;
    if (block.implementer && block.part) {
        // lscpu names ARM cores by their part, whatever the model name line says.
        const auto implementer = static_cast<std::uint32_t>(*block.implementer);
        name = std::string(arm_part_name(implementer, static_cast<std::uint32_t>(*block.part)));
        block_vendor = std::string(arm_implementer_name(implementer));
    } else if (!block.model_name.empty()) {
        name = block.model_name;
    } else if (!block.power_cpu.empty()) {
        name = block.power_cpu;
    } else if (!block.uarch.empty()) {
        name = block.uarch;
    } else {
        // Without a name the block's vendor_id is dropped too. The reset keeps its fields out of
        // the next block.
        block = CpuNameBlock{};
        return;
    }
    if (names.size() < kMaxCpuNames && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
    // The first named block that gives a vendor decides; later ones do not change it.
    if (vendor.empty()) vendor = block_vendor;
    block = CpuNameBlock{};
}

void CpuNameScan::line(std::string_view text) {
    if (trim(text).empty()) {
        end_block();
        return;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim(text.substr(0, colon));
    const std::string_view value = trim(text.substr(colon + 1));
    if (key == "processor") {
        // A new processor line also starts a block where no empty line came before.
        if (block.processor >= 0) end_block();
        any_block = true;
        // A value that is no number becomes -1, which end_block keeps out of `processors`.
        block.processor = parse_int(value).value_or(-1);
        return;
    }
    any_block = true;
    if (key == "model name") {
        block.model_name = clean_text(value, kMaxName);
    } else if (key == "cpu") {
        block.power_cpu = clean_text(value, kMaxName);
    } else if (key == "uarch") {
        block.uarch = clean_text(value, kMaxName);
    } else if (key == "vendor_id") {
        block.vendor_id = clean_text(value, kMaxName);
    } else if (key == "CPU implementer") {
        block.implementer = parse_sysfs_hex(value);
    } else if (key == "CPU part") {
        block.part = parse_sysfs_hex(value);
    }
}

CpuInventory read_cpu_inventory(const std::string& root) {
    CpuNameScan scan;
    for_each_line((root + "/proc/cpuinfo").c_str(), kCpuinfoMaxLine,
                  [&](std::string_view line) { scan.line(line); });
    return cpu_inventory_from(std::move(scan), root);
}

CpuInventory cpu_inventory_from(CpuNameScan scan, const std::string& root) {
    CpuInventory cpu;
    // The last block may have no empty line after it, and without this call its processor and name
    // would be lost.
    scan.end_block();
    cpu.model_names = std::move(scan.names);
    cpu.vendor = std::move(scan.vendor);

    std::vector<std::int32_t> cpus = scan.processors;
    // Only a text that gave no usable processor number falls back to the kernel's online list; if
    // that fails too, `cpus` stays empty and the counts stay 0.
    if (cpus.empty()) {
        if (auto online = read_cpu_list(root + "/sys/devices/system/cpu/online")) cpus = *online;
    }
    std::sort(cpus.begin(), cpus.end());
    // A CPU listed twice is one thread. unique() only drops neighbours, so the sort must come
    // first, and the binary search in count_cores needs the same order.
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    cpu.threads = static_cast<std::int32_t>(cpus.size());

    std::vector<std::optional<std::pair<std::int32_t, std::int32_t>>> places;
    places.reserve(cpus.size());
    bool all_placed = !cpus.empty();
    for (std::int32_t n : cpus) {
        places.push_back(core_of(cpu_dir(root, n)));
        all_placed = all_placed && places.back().has_value();
    }
    // All or nothing: a single CPU without topology leaves sockets and cores at 0, unknown, rather
    // than too low. The fallback to a CPU count in count_cores therefore matters only for the fast
    // and slow counts below.
    if (all_placed) {
        std::set<std::int32_t> packages;
        for (const auto& place : places)
            packages.insert(place.value_or(std::pair<std::int32_t, std::int32_t>{}).first);
        cpu.sockets = static_cast<std::int32_t>(packages.size());
        cpu.cores = count_cores(places, cpus, cpus);
    }

    // x86 hybrids: the kernel's two core PMUs list their CPUs.
    const auto big = read_cpu_list(root + "/sys/devices/cpu_core/cpus");
    const auto little = read_cpu_list(root + "/sys/devices/cpu_atom/cpus");
    // Both lists must name CPUs, or the capacities decide instead. With 0-15 as eight two-thread
    // cores and 16-23 as eight single ones, this gives 8 and 8.
    if (big && little && !big->empty() && !little->empty()) {
        cpu.performance_cores = count_cores(places, cpus, *big);
        cpu.efficiency_cores = count_cores(places, cpus, *little);
        return cpu;
    }
    // ARM: cores of the highest capacity perform; any lower capacity is an efficiency core.
    std::vector<std::int32_t> capacities;
    for (std::int32_t n : cpus) {
        const auto capacity = read_int(cpu_dir(root, n) + "cpu_capacity");
        // One CPU without a capacity leaves the split unknown, since it could belong to either
        // side.
        if (!capacity) return cpu;
        capacities.push_back(*capacity);
    }
    if (capacities.empty()) return cpu;
    // The top is relative to this machine: capacities 1024, 1024, 800 and 400 put two CPUs in
    // `fast` and two in `slow`, the middle one included.
    const std::int32_t top = *std::max_element(capacities.begin(), capacities.end());
    CpuList fast, slow;
    for (std::size_t i = 0; i < cpus.size(); ++i)
        (capacities[i] == top ? fast : slow).push_back(cpus[i]);
    // Equal capacities mean one kind of core, so no split is reported and both counts stay 0.
    if (slow.empty()) return cpu;
    cpu.performance_cores = count_cores(places, cpus, fast);
    cpu.efficiency_cores = count_cores(places, cpus, slow);
    return cpu;
}
