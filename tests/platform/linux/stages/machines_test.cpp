// Every folder under tests/machines is one machine (see machine_folder.h); one parameterised
// test runs each through the probes and compares with its expected.json.
// DORED_REWRITE_MACHINES=1 rewrites those files instead, after a deliberate change: the diff
// then shows what moved.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "machine_folder.h"
#include "platform/linux/seam/recording.h"
#include "platform/linux/sources/topology.h"

namespace {

namespace fs = std::filesystem;

fs::path machines_dir() {
    return fs::path(DORED_TEST_DATA) / "machines";
}

std::vector<std::string> machines() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(machines_dir(), ec)) {
        if (fs::exists(entry.path() / "seams.json")) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool rewriting() {
    const char* flag = std::getenv("DORED_REWRITE_MACHINES");
    return flag != nullptr && std::string(flag) == "1";
}

auto fields(const HwFacts& f) {
    return std::make_tuple(f.ram_bytes, f.physical_cores, f.logical_threads, f.gpu_kind,
                           f.vram_bytes, f.has_discrete_gpu, f.is_apple_silicon, f.is_intel_arc);
}

TEST(Machines, AllArePresent) {
    const auto found = machines();
    for (const char* name :
         {"amd-desktop",       "arc-laptop",          "intel-laptop",   "nvidia-intel-workstation",
          "server-no-drm",     "server-2s-smt",       "hybrid-x86",     "arm-big-little",
          "v1-hybrid",         "v2-nested",           "v2-statfs-host", "cgroupns-v2",
          "container-v1",      "container-v2",        "v2-high-alone",  "v2-high-below-max",
          "v2-high-above-max", "v2-parent-high",      "v2-high-junk",   "v2-max-junk",
          "v2-pressure",       "hybrid-pressure-junk"}) {
        EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
    }
}

class Machine : public testing::TestWithParam<std::string> {
protected:
    std::string folder() const { return (machines_dir() / GetParam()).string(); }
    MachineRoot root() const { return machine_folder::folder_root(folder()); }
};

TEST_P(Machine, GivesTheExpectedAnswer) {
    const MachineRoot r = root();
    const std::string got = machine_folder::answer_json(machine_folder::run(r));
    const std::string expected_file = folder() + "/expected.json";
    if (rewriting()) {
        std::ofstream(expected_file, std::ios::binary | std::ios::trunc) << got;
        GTEST_SKIP() << "rewrote " << expected_file;
    }
    EXPECT_EQ(got, machine_folder::read_file(expected_file))
        << "after a deliberate change, DORED_REWRITE_MACHINES=1 rewrites the expected files";
}

// What a probe is asked to read besides changes nothing of what it reads anyway: the facts and
// the usable view are those of the probe the package's detect() makes.
TEST_P(Machine, AsksDoNotChangeTheAnswer) {
    const MachineRoot r = root();
    const machine_folder::Answer detected = machine_folder::run(r);
    EXPECT_EQ(fields(probe_machine(r, {}).facts), fields(detected.facts));
    const Probe everything =
        probe_machine(r, ProbeAsk(ProbePart::Usable) | ProbePart::Inventory | ProbePart::Available);
    EXPECT_EQ(fields(everything.facts), fields(detected.facts));
    EXPECT_EQ(fields(everything.usable->facts), fields(detected.usable.facts));
    EXPECT_EQ(usable_limit_names(*everything.usable), usable_limit_names(detected.usable));
}

// Every ask a caller can make of one probe.
const ProbeAsk kAsks[] = {
    ProbeAsk(),
    ProbeAsk(ProbePart::Usable),
    ProbeAsk(ProbePart::Inventory),
    ProbeAsk(ProbePart::Available),
    ProbePart::Available | ProbePart::Pressure,
    ProbePart::Usable | ProbePart::Inventory | ProbePart::Available,
    ProbePart::Usable | ProbePart::Inventory | ProbePart::Available | ProbePart::Pressure,
};

std::string ask_name(ProbeAsk ask) {
    std::string name;
    if (ask.has(ProbePart::Usable)) name += "usable ";
    if (ask.has(ProbePart::Inventory)) name += "inventory ";
    if (ask.has(ProbePart::Available)) name += "available ";
    if (ask.has(ProbePart::Pressure)) name += "pressure ";
    return name.empty() ? "none" : name;
}

// One probe reads each file once and lists each folder once, whatever it is asked, and reaches
// nothing of the machine but through its root: a capture of it is then exactly what it read.
TEST_P(Machine, EachFileIsReadOncePerProbe) {
    for (const ProbeAsk ask : kAsks) {
        MachineRoot r = root();
        Recording recording;
        r.recording = &recording;
        const Probe probe = probe_machine(r, ask);
        // The recording sees the reads: cpuinfo at least, where the folder has one.
        if (fs::exists(folder() + "/proc/cpuinfo")) {
            EXPECT_EQ(recording.paths["/proc/cpuinfo"].count(Access::Open), 1u);
        }
        for (const auto& [path, record] : recording.paths) {
            EXPECT_LE(record.count(Access::Open), 1u) << path << " with " << ask_name(ask);
            EXPECT_LE(record.count(Access::List), 1u) << path << " with " << ask_name(ask);
            EXPECT_EQ(path.find("/.."), std::string::npos) << path;
        }
        // Outside the root only the name databases, and only for the inventory's names.
        for (const auto& [path, count] : recording.outside) {
            EXPECT_TRUE(ask.has(ProbePart::Inventory)) << path;
            EXPECT_EQ(count, 1u) << path;
        }
        // The recorded root answers as the plain one: recording changes nothing.
        EXPECT_EQ(fields(probe.facts), fields(probe_machine(root(), ask).facts)) << ask_name(ask);
        // What is not a file was asked at most as the probe needs it.
        EXPECT_TRUE(recording.ram_bytes.has_value());
        EXPECT_EQ(recording.affinity_asked, ask.has(ProbePart::Usable)) << ask_name(ask);
    }
}

// The machine's facts count cores from cpuinfo's ids alone; the usable view asks the kernel's
// topology first, and the inventory only the topology. Without limits the usable view is the
// machine's but where cpuinfo carries no ids (it then counts the cores the machine does not),
// and the inventory counts the topology's cores the usable view would.
TEST_P(Machine, CoreCountsAgreeWithoutLimits) {
    const MachineRoot r = root();
    const Probe probe =
        probe_machine(r, ProbePart::Usable | ProbePart::Inventory | ProbePart::Available);
    const UsableFacts& usable = *probe.usable;
    if (!usable_limit_names(usable).empty()) GTEST_SKIP() << "this machine has limits";
    HwFacts same_cores = usable.facts;
    if (probe.facts.physical_cores == 0) {
        same_cores.physical_cores = 0;
    } else {
        EXPECT_EQ(usable.facts.physical_cores, probe.facts.physical_cores);
    }
    EXPECT_EQ(fields(same_cores), fields(probe.facts));
    if (usable.facts.physical_cores == probe.facts.physical_cores) {
        EXPECT_EQ(classify_dored(usable.facts).reason, classify_dored(probe.facts).reason);
    }
    CpuTopology topology;
    const std::optional<CpuList> cpus = ask_affinity(r);
    const auto from_topology =
        cpus ? count_topology_cores(r, topology, *cpus) : std::optional<std::int32_t>();
    EXPECT_EQ(probe.inventory->cpu.cores, from_topology.value_or(0));
}

// The sys folder may be bind-mounted over /sys: every link must be relative and resolve to
// something inside it.
TEST_P(Machine, LinksAreRelativeAndStayInsideSys) {
    if (!fs::exists(folder() + "/sys")) GTEST_SKIP() << "no sys folder";
    const fs::path sys = fs::canonical(folder() + "/sys");
    int links = 0;
    for (const auto& entry : fs::recursive_directory_iterator(sys)) {
        if (!entry.is_symlink()) continue;
        ++links;
        const fs::path target = fs::read_symlink(entry.path());
        EXPECT_TRUE(target.is_relative()) << entry.path() << " -> " << target;
        const fs::path lexical = (entry.path().parent_path() / target).lexically_normal();
        const fs::path resolved = fs::weakly_canonical(entry.path());
        EXPECT_TRUE(fs::exists(entry.path())) << entry.path() << " -> " << target;
        for (const fs::path& p : {lexical, resolved}) {
            const auto rel = p.lexically_relative(sys);
            EXPECT_FALSE(rel.empty() || *rel.begin() == "..")
                << entry.path() << " -> " << target << " leaves sys";
        }
    }
    if (fs::exists(sys / "class" / "drm") && !fs::is_empty(sys / "class" / "drm")) {
        EXPECT_GT(links, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, Machine, testing::ValuesIn(machines()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// This host has no mountinfo: its cgroup v2 hierarchy is found only where it is usually
// mounted, by asking the file system's type.
TEST(Machines, CgroupV2HostIsFoundThroughStatfsAlone) {
    MachineRoot r = machine_folder::folder_root((machines_dir() / "v2-statfs-host").string());
    const UsableFacts found = *probe_machine(r, ProbeAsk(ProbePart::Usable)).usable;
    EXPECT_EQ(usable_limit_names(found), (std::vector<std::string>{"cpu_quota", "memory_limit"}));

    r.fs_type = [](std::string_view) -> std::optional<long> { return std::nullopt; };
    const UsableFacts lost = *probe_machine(r, ProbeAsk(ProbePart::Usable)).usable;
    EXPECT_TRUE(usable_limit_names(lost).empty());
}

}  // namespace
