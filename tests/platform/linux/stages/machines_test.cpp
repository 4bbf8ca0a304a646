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
         {"amd-desktop", "arc-laptop", "intel-laptop", "nvidia-intel-workstation", "server-no-drm",
          "server-2s-smt", "hybrid-x86", "arm-big-little", "v1-hybrid", "v2-nested",
          "v2-statfs-host", "cgroupns-v2", "container-v1", "container-v2"}) {
        EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
    }
}

class Machine : public testing::TestWithParam<std::string> {
protected:
    std::string folder() const { return (machines_dir() / GetParam()).string(); }
    MachineRoot root() const { return machine_folder::folder_root(folder(), DORED_FAKE_NVML_DIR); }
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
    const Probe everything = probe_machine(r, ProbeAsk{true, true, true});
    EXPECT_EQ(fields(everything.facts), fields(detected.facts));
    EXPECT_EQ(fields(everything.usable->facts), fields(detected.usable.facts));
    EXPECT_EQ(usable_limit_names(*everything.usable), usable_limit_names(detected.usable));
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
    MachineRoot r = machine_folder::folder_root((machines_dir() / "v2-statfs-host").string(),
                                                DORED_FAKE_NVML_DIR);
    const UsableFacts found = *probe_machine(r, ProbeAsk{true, false}).usable;
    EXPECT_EQ(usable_limit_names(found), (std::vector<std::string>{"cpu_quota", "memory_limit"}));

    r.fs_type = [](const std::string&) -> std::optional<long> { return std::nullopt; };
    const UsableFacts lost = *probe_machine(r, ProbeAsk{true, false}).usable;
    EXPECT_TRUE(usable_limit_names(lost).empty());
}

}  // namespace
