#include "platform/linux/stages/usable.h"
#include "platform/linux/stages/running_machine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string machine_dir(const std::string& name) {
    return std::string(DORED_TEST_DATA) + "/machines/" + name;
}

CpuList range(std::int32_t first, std::int32_t last) {
    CpuList cpus;
    for (std::int32_t cpu = first; cpu <= last; ++cpu)
        cpus.push_back(cpu);
    return cpus;
}

using Affinity = std::optional<CpuList> (*)();

std::optional<CpuList> unknown() {
    return std::nullopt;
}
std::optional<CpuList> nothing() {
    return CpuList{};
}
std::optional<CpuList> cpu0() {
    return CpuList{0};
}
std::optional<CpuList> cpus_0_3() {
    return range(0, 3);
}
std::optional<CpuList> cpus_0_7() {
    return range(0, 7);
}
std::optional<CpuList> cpus_0_15() {
    return range(0, 15);
}
std::optional<CpuList> cpus_0_19() {
    return range(0, 19);
}
std::optional<CpuList> cpus_4_5() {
    return CpuList{4, 5};
}
std::optional<CpuList> cpus_0_8() {
    return CpuList{0, 8};
}
std::optional<CpuList> cpus_0_4() {
    return CpuList{0, 4};
}
std::optional<CpuList> cpus_0_4_8() {
    return CpuList{0, 4, 8};
}
std::optional<CpuList> cpus_0_1_12() {
    return CpuList{0, 1, 12};
}
std::optional<CpuList> e_cores() {
    return range(12, 19);
}

HwFacts machine(std::int32_t cores, std::int32_t threads, std::uint64_t ram = 16 * kGiB) {
    HwFacts f;
    f.ram_bytes = ram;
    f.physical_cores = cores;
    f.logical_threads = threads;
    // GPU facts pass through untouched.
    f.gpu_kind = GpuKind::Discrete;
    f.has_discrete_gpu = true;
    f.vram_bytes = 12 * kGiB;
    return f;
}

void expect_gpu_unchanged(const HwFacts& machine, const HwFacts& usable) {
    EXPECT_EQ(usable.gpu_kind, machine.gpu_kind);
    EXPECT_EQ(usable.vram_bytes, machine.vram_bytes);
    EXPECT_EQ(usable.has_discrete_gpu, machine.has_discrete_gpu);
    EXPECT_EQ(usable.is_apple_silicon, machine.is_apple_silicon);
    EXPECT_EQ(usable.is_intel_arc, machine.is_intel_arc);
}

// ---- CPU topology and affinity, no cgroup limits.

struct TopologyCase {
    const char* name;
    const char* fixture;
    std::int32_t machine_cores;  // what /proc/cpuinfo's counts gave the machine probe
    std::int32_t machine_threads;
    Affinity affinity;
    std::int32_t cores;
    std::int32_t threads;
    bool cpu_affinity;
};

const TopologyCase kTopologies[] = {
    // ARM: cpuinfo has no ids, so the machine probe knows no cores; sysfs does.
    {"arm_all", "arm-big-little", 0, 8, cpus_0_7, 8, 8, false},
    {"arm_two_big_cores", "arm-big-little", 0, 8, cpus_4_5, 2, 2, true},
    {"arm_without_topology_keeps_machine_value", "arm-no-topology", 0, 8, cpus_0_7, 0, 8, false},
    // -1 or junk ids for some CPUs: no partial count, and cpuinfo has no ids either.
    {"arm_bad_ids_keeps_machine_value", "arm-bad-ids", 0, 8, cpus_0_7, 0, 8, false},
    {"hybrid_all", "hybrid-x86", 14, 20, cpus_0_19, 14, 20, false},
    {"hybrid_one_p_core_and_one_e_core", "hybrid-x86", 14, 20, cpus_0_1_12, 2, 3, true},
    {"hybrid_e_cores", "hybrid-x86", 14, 20, e_cores, 8, 8, true},
    {"server_all", "server-2s-smt", 8, 16, cpus_0_15, 8, 16, false},
    {"server_smt_siblings", "server-2s-smt", 8, 16, cpus_0_8, 1, 2, true},
    {"server_same_core_id_two_packages", "server-2s-smt", 8, 16, cpus_0_4, 2, 2, true},
    {"server_first_package_first_threads", "server-2s-smt", 8, 16, cpus_0_3, 4, 4, true},
    {"server_cpuinfo_fallback", "server-no-topology", 8, 16, cpus_0_4_8, 2, 3, true},
    // Topology for CPUs 0-3 only: counting those would say 4; cpuinfo knows all 8.
    {"server_partial_topology_uses_cpuinfo", "server-partial-topology", 8, 16, cpus_0_15, 8, 16,
     false},
    // No affinity: the online CPUs stand in for it.
    {"server_unknown_affinity_uses_online", "server-2s-smt", 8, 16, unknown, 8, 16, false},
    {"server_empty_affinity_uses_online", "server-2s-smt", 8, 16, nothing, 8, 16, false},
    // A machine probe that learned no thread count takes the mask's, as no limit.
    {"unknown_machine_threads", "server-2s-smt", 0, 0, cpus_0_3, 4, 4, false},
    // A mask wider than the machine's count (a container's filtered cpuinfo) lowers nothing.
    {"mask_wider_than_machine", "server-2s-smt", 2, 4, cpus_0_15, 4, 4, false},
};

void PrintTo(const TopologyCase& c, std::ostream* os) {
    *os << c.name;
}

class UsableTopology : public testing::TestWithParam<TopologyCase> {};

TEST_P(UsableTopology, CoresAndThreadsOfTheAllowedCpus) {
    const TopologyCase& c = GetParam();
    MachineRoot root = machine_at(machine_dir(c.fixture));
    root.affinity = c.affinity;
    const HwFacts m = machine(c.machine_cores, c.machine_threads);
    // cpuinfo's places as the probe's one pass keeps them.
    const std::vector<CpuPlace> places = read_cpuinfo_pass(root, CpuinfoPart::Places).places;
    CpuTopology topology;
    const UsableFacts u = probe_usable_facts(m, places, root, topology, read_cgroup_limits(root));
    EXPECT_EQ(u.facts.physical_cores, c.cores);
    EXPECT_EQ(u.facts.logical_threads, c.threads);
    EXPECT_EQ(u.cpu_affinity, c.cpu_affinity);
    EXPECT_FALSE(u.cpu_quota);
    EXPECT_FALSE(u.memory_limit);
    EXPECT_EQ(u.facts.ram_bytes, m.ram_bytes);
    expect_gpu_unchanged(m, u.facts);
}

INSTANTIATE_TEST_SUITE_P(Usable, UsableTopology, testing::ValuesIn(kTopologies),
                         [](const testing::TestParamInfo<TopologyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- cgroup limits, on a machine of 4 cores, 8 threads and 16 GiB.

struct LimitCase {
    const char* name;
    const char* fixture;
    std::uint64_t machine_ram;
    Affinity affinity;
    std::uint64_t ram;
    std::int32_t cores;
    std::int32_t threads;
    std::vector<std::string> limits;
};

const LimitCase kLimits[] = {
    {"v2_nested_smallest_wins",
     "v2-nested",
     16 * kGiB,
     cpus_0_7,
     4 * kGiB,
     2,
     2,
     {"cpu_quota", "memory_limit"}},
    {"v2_limit_above_machine_ram", "v2-nested", 2 * kGiB, cpus_0_7, 2 * kGiB, 2, 2, {"cpu_quota"}},
    {"v2_affinity_below_quota",
     "v2-nested",
     16 * kGiB,
     cpu0,
     4 * kGiB,
     1,
     1,
     {"cpu_affinity", "memory_limit"}},
    {"v2_max", "v2-max", 16 * kGiB, cpus_0_7, 16 * kGiB, 4, 8, {}},
    {"v1_hybrid_host",
     "v1-hybrid",
     16 * kGiB,
     cpus_0_7,
     2 * kGiB,
     2,
     2,
     {"cpu_quota", "memory_limit"}},
    {"v1_unlimited", "v1-unlimited", 16 * kGiB, cpus_0_7, 16 * kGiB, 4, 8, {}},
    {"missing_cpu_controller",
     "missing-controller",
     16 * kGiB,
     cpus_0_7,
     3 * kGiB,
     4,
     8,
     {"memory_limit"}},
    {"container_v1_mount_root",
     "container-v1",
     16 * kGiB,
     cpus_0_7,
     std::uint64_t{512} << 20,
     3,
     3,
     {"cpu_quota", "memory_limit"}},
    {"container_v2_mount_root",
     "container-v2",
     16 * kGiB,
     cpus_0_7,
     1 * kGiB,
     1,
     1,
     {"cpu_quota", "memory_limit"}},
    // Docker's default on cgroup v2: the container's own cgroup is "/" in its namespace.
    {"cgroup_namespace_root",
     "cgroupns-v2",
     16 * kGiB,
     cpus_0_7,
     2 * kGiB,
     2,
     2,
     {"cpu_quota", "memory_limit"}},
    // A memory.max of "12G" and one of "-4096": unknown, not unlimited.
    {"malformed_files",
     "malformed",
     16 * kGiB,
     cpus_0_7,
     16 * kGiB,
     4,
     8,
     {"memory_limit_unreadable"}},
    {"nothing_readable", "does-not-exist", 16 * kGiB, unknown, 16 * kGiB, 4, 8, {}},
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class UsableLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(UsableLimits, FactsAndLimitNames) {
    const LimitCase& c = GetParam();
    MachineRoot root = machine_at(machine_dir(c.fixture));
    root.affinity = c.affinity;
    // No topology here, and the places of an empty cpuinfo: the machine's core count stays,
    // capped by the usable threads.
    const HwFacts m = machine(4, 8, c.machine_ram);
    CpuTopology topology;
    const UsableFacts u = probe_usable_facts(m, {}, root, topology, read_cgroup_limits(root));
    EXPECT_EQ(u.facts.ram_bytes, c.ram);
    EXPECT_EQ(u.facts.physical_cores, c.cores);
    EXPECT_EQ(u.facts.logical_threads, c.threads);
    EXPECT_EQ(usable_limit_names(u), c.limits);
    expect_gpu_unchanged(m, u.facts);
}

INSTANTIATE_TEST_SUITE_P(Usable, UsableLimits, testing::ValuesIn(kLimits),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

// The memory rule alone, over limits as read_cgroup_limits gives them: the tighter of memory.max
// and memory.high lowers the RAM; memory.high is named only when strictly tighter than any max.
TEST(UsableMemory, TheTighterLimitLowersTheRamAndIsNamed) {
    using Bytes = std::optional<std::uint64_t>;
    const struct {
        const char* label;
        Bytes max, high;
        bool unreadable;
        std::optional<double> quota;
        std::optional<std::int32_t> cpus;
        std::uint64_t ram;
        std::int32_t threads;
        std::vector<std::string> limits;
    } cases[] = {
        {"none", {}, {}, false, {}, {}, 16 * kGiB, 8, {}},
        {"max alone", 4 * kGiB, {}, false, {}, {}, 4 * kGiB, 8, {"memory_limit"}},
        {"high alone", {}, 2 * kGiB, false, {}, {}, 2 * kGiB, 8, {"memory_high"}},
        {"high below max", 4 * kGiB, 3 * kGiB, false, {}, {}, 3 * kGiB, 8, {"memory_high"}},
        {"high above max", 2 * kGiB, 3 * kGiB, false, {}, {}, 2 * kGiB, 8, {"memory_limit"}},
        {"a tie names the hard limit",
         2 * kGiB,
         2 * kGiB,
         false,
         {},
         {},
         2 * kGiB,
         8,
         {"memory_limit"}},
        // Limits at or above the machine's RAM lower nothing.
        {"high above the RAM", {}, 32 * kGiB, false, {}, {}, 16 * kGiB, 8, {}},
        {"high at the RAM", 64 * kGiB, 16 * kGiB, false, {}, {}, 16 * kGiB, 8, {}},
        // Unknown: the machine's RAM, or a readable limit's, and the flag.
        {"unreadable", {}, {}, true, {}, {}, 16 * kGiB, 8, {"memory_limit_unreadable"}},
        {"unreadable beside a max",
         8 * kGiB,
         {},
         true,
         {},
         {},
         8 * kGiB,
         8,
         {"memory_limit", "memory_limit_unreadable"}},
        {"unreadable beside a high",
         {},
         3 * kGiB,
         true,
         {},
         {},
         3 * kGiB,
         8,
         {"memory_high", "memory_limit_unreadable"}},
        // The quota is kept as it is beside the rounded-up count.
        {"a quota of 1.5", {}, {}, false, 1.5, 2, 16 * kGiB, 2, {"cpu_quota"}},
        {"a quota above the CPUs", {}, {}, false, 12.0, 12, 16 * kGiB, 8, {}},
    };
    for (const auto& c : cases) {
        MachineRoot root = machine_at(machine_dir("does-not-exist"));
        root.affinity = cpus_0_7;
        CgroupLimits limits;
        limits.memory_bytes = c.max;
        limits.memory_high_bytes = c.high;
        limits.memory_unreadable = c.unreadable;
        limits.cpu_quota = c.quota;
        limits.cpus = c.cpus;
        CpuTopology topology;
        const UsableFacts u = probe_usable_facts(machine(4, 8), {}, root, topology, limits);
        EXPECT_EQ(u.facts.ram_bytes, c.ram) << c.label;
        EXPECT_EQ(u.facts.logical_threads, c.threads) << c.label;
        EXPECT_EQ(usable_limit_names(u), c.limits) << c.label;
        EXPECT_EQ(u.quota_cpus, c.quota) << c.label;
    }
}

TEST(UsableLimitNames, FixedOrder) {
    UsableFacts u;
    EXPECT_TRUE(usable_limit_names(u).empty());
    u.memory_limit = true;
    u.cpu_affinity = true;
    EXPECT_EQ(usable_limit_names(u), (std::vector<std::string>{"cpu_affinity", "memory_limit"}));
    u.cpu_quota = true;
    EXPECT_EQ(usable_limit_names(u),
              (std::vector<std::string>{"cpu_affinity", "cpu_quota", "memory_limit"}));
}

}  // namespace
