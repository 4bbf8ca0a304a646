#include "platform/linux/sources/topology.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/stages/cpu_inventory.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

constexpr const char* kOnline = "/sys/devices/system/cpu/online";

MachineRoot fixture(const std::string& name) {
    return machine_at(std::string(DORED_TEST_DATA) + "/machines/" + name);
}

std::string fixture_file(const std::string& name, const std::string& file) {
    return std::string(DORED_TEST_DATA) + "/machines/" + name + file;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<CpuPlace> places_of(const std::string& text) {
    return parse_cpuinfo_text(text, CpuinfoPart::Places).places;
}

// Each a probe of its own, with a topology reading of its own.
std::optional<std::int32_t> cores_of(const MachineRoot& root, const CpuList& cpus) {
    CpuTopology topology;
    return count_topology_cores(root, topology, cpus);
}

std::optional<CpuList> list_of(const MachineRoot& root, const char* absolute) {
    CpuTopology topology;
    return read_cpu_list(root, topology, absolute);
}

CpuInventory cpu_of(const MachineRoot& root) {
    CpuTopology topology;
    return cpu_inventory_from(CpuinfoNames{}, root, topology);
}

CpuList range(std::int32_t first, std::int32_t last) {
    CpuList cpus;
    for (std::int32_t cpu = first; cpu <= last; ++cpu)
        cpus.push_back(cpu);
    return cpus;
}

TEST(Topology, CountsDistinctPackageCorePairs) {
    const MachineRoot server = fixture("server-2s-smt");
    EXPECT_EQ(cores_of(server, range(0, 15)), 8);
    EXPECT_EQ(cores_of(server, {0, 8}), 1);  // two threads of one core
    EXPECT_EQ(cores_of(server, {0, 4}), 2);  // same core id, other package
    EXPECT_EQ(cores_of(server, {}), 0);
    EXPECT_EQ(cores_of(fixture("hybrid-x86"), range(0, 19)), 14);
    EXPECT_EQ(cores_of(fixture("arm-big-little"), range(0, 7)), 8);
}

TEST(Topology, AnyCpuWithoutUsableIdsMakesTheCountUnknown) {
    EXPECT_EQ(cores_of(fixture("server-partial-topology"), range(0, 15)), std::nullopt);
    EXPECT_EQ(cores_of(fixture("server-partial-topology"), range(0, 3)), 4);
    // -1 is the kernel's "unknown"; "x" is not a number.
    EXPECT_EQ(cores_of(fixture("arm-bad-ids"), {0, 4}), std::nullopt);
    EXPECT_EQ(cores_of(fixture("arm-bad-ids"), {7}), std::nullopt);
    EXPECT_EQ(cores_of(fixture("arm-bad-ids"), {0, 1}), 2);
    EXPECT_EQ(cores_of(fixture("server-2s-smt"), {16}), std::nullopt);
    EXPECT_EQ(cores_of(machine_at("/nonexistent"), {0}), std::nullopt);
}

// The one rule for the kernel's -1 ("not known"): any id below 0 is unknown, for the usable view
// and the inventory alike, so neither counts a core or a package of -1.
TEST(Topology, AnIdBelowZeroIsUnknownToEveryReader) {
    const TempTree t;
    const auto cpu = [&](int n, const char* package, const char* core) {
        const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
        t.file(dir + "physical_package_id", package);
        t.file(dir + "core_id", core);
    };
    cpu(0, "0\n", "0\n");
    cpu(1, "0\n", "1\n");
    cpu(2, "-1\n", "2\n");
    cpu(3, "0\n", "-1\n");
    t.file("sys/devices/system/cpu/online", "0-3\n");
    const MachineRoot root = machine_at(t.root().string());

    CpuTopology topology;
    EXPECT_EQ(topology_core(root, topology, 0), CpuCore(0, 0));
    EXPECT_EQ(topology_core(root, topology, 2), std::nullopt);
    EXPECT_EQ(topology_core(root, topology, 3), std::nullopt);
    EXPECT_EQ(cores_of(root, {0, 1}), 2);
    EXPECT_EQ(cores_of(root, {0, 2}), std::nullopt);
    EXPECT_EQ(cores_of(root, {3}), std::nullopt);

    // The inventory lists the four CPUs but, as for a missing file, knows no sockets or cores.
    const CpuInventory partial = cpu_of(root);
    EXPECT_EQ(partial.threads, 4);
    EXPECT_EQ(partial.sockets, 0);
    EXPECT_EQ(partial.cores, 0);
    cpu(2, "0\n", "2\n");
    cpu(3, "0\n", "2\n");
    const CpuInventory whole = cpu_of(root);
    EXPECT_EQ(whole.sockets, 1);
    EXPECT_EQ(whole.cores, 3);
}

TEST(Topology, CpuinfoPairsMatchedByProcessorNumber) {
    const auto server = places_of(slurp(fixture_file("server-no-topology", "/proc/cpuinfo")));
    EXPECT_EQ(count_cpuinfo_cores(server, range(0, 15)), 8);
    EXPECT_EQ(count_cpuinfo_cores(server, {0, 8, 4}), 2);
    EXPECT_EQ(count_cpuinfo_cores(server, {16}), std::nullopt);
    // ARM kernels write no ids.
    EXPECT_EQ(
        count_cpuinfo_cores(places_of(slurp(fixture_file("arm-big-little", "/proc/cpuinfo"))), {0}),
        std::nullopt);
}

TEST(Topology, CpuinfoPlacesFollowTheBlockRules) {
    const auto places = places_of(
        "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 2\n\n"
        "processor\t: 4\nphysical id\t: 1\n\ncore id\t\t: 2\n\n"  // ids split over two blocks
        "processor\t: x\nphysical id\t: 0\ncore id\t\t: 0\n\n"    // no usable processor number
        "processor\t: 5\r\nphysical id\t: 0\ncore id\t\t: 7");    // last block, no line feed
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].processor, 3);
    EXPECT_EQ(places[0].physical_id, 1);
    EXPECT_EQ(places[0].core_id, 2);
    EXPECT_EQ(places[1].processor, 5);
    EXPECT_EQ(places[1].core_id, 7);
}

TEST(Topology, OnlineList) {
    EXPECT_EQ(list_of(fixture("hybrid-x86"), kOnline), range(0, 19));
    EXPECT_EQ(list_of(machine_at("/nonexistent"), kOnline), std::nullopt);
}

// On this machine, where /proc/cpuinfo carries ids, both sources must agree.
TEST(Topology, AgreesWithCpuinfoOnThisMachine) {
    const auto online = list_of(linux_machine_root(), kOnline);
    if (!online) GTEST_SKIP() << "no /sys/devices/system/cpu/online";
    const auto from_sysfs = cores_of(linux_machine_root(), *online);
    const auto from_cpuinfo = count_cpuinfo_cores(places_of(slurp("/proc/cpuinfo")), *online);
    if (!from_sysfs || !from_cpuinfo) GTEST_SKIP() << "topology or cpuinfo ids not available";
    EXPECT_EQ(*from_sysfs, *from_cpuinfo);
    EXPECT_EQ(*from_cpuinfo, read_cpuinfo_pass(host_root(), {}).counts.physical_cores);
}

// util-linux's lscpu reads the same kernel files its own way; its cores among the online CPUs
// must match.
TEST(Topology, AgreesWithLscpu) {
    const auto online = list_of(linux_machine_root(), kOnline);
    if (!online) GTEST_SKIP() << "no /sys/devices/system/cpu/online";
    FILE* pipe = ::popen("lscpu -p=CPU,CORE,SOCKET 2>/dev/null", "r");
    if (pipe == nullptr) GTEST_SKIP() << "cannot run lscpu";
    std::set<std::pair<long, long>> cores;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        long cpu = 0;
        long core = 0;
        long socket = 0;
        if (line[0] != '#' && std::sscanf(line, "%ld,%ld,%ld", &cpu, &core, &socket) == 3) {
            cores.emplace(socket, core);
        }
    }
    if (::pclose(pipe) != 0 || cores.empty()) GTEST_SKIP() << "lscpu gave no CPU list";
    EXPECT_EQ(cores_of(linux_machine_root(), *online), static_cast<std::int32_t>(cores.size()));
}

}  // namespace
