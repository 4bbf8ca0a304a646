// The container's whole budget through the one probe: memory.high beside memory.max, limits that
// cannot be read, the quota as it is, and the pressure now, on the machine folders made for them
// and on small trees for the hostile cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine_folder.h"
#include "platform/linux/seam/recording.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

using Bytes = std::optional<std::uint64_t>;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string folder(const char* name) {
    return std::string(DORED_TEST_DATA) + "/machines/" + name;
}

const ProbeAsk kBudget = ProbePart::Usable | ProbePart::Available | ProbePart::Pressure;

// Each folder's answer, worked out from its files (16 GiB, 8 threads, MemAvailable 12 GiB).
// Under the rule before memory.high, the four marked "old:" answered otherwise.
TEST(BudgetMachines, EachFolderAnswersByTheRule) {
    const struct {
        const char* name;
        std::uint64_t ram;
        std::int32_t threads;
        std::vector<std::string> limits;
        std::optional<double> quota;
        Bytes headroom, process;
    } cases[] = {
        // job: memory.high 2 GiB, memory.max max, 1.5 GiB in use. old: 16 GiB, no limit.
        {"v2-high-alone", 2 * kGiB, 8, {"memory_high"}, {}, 512 * kMiB, 512 * kMiB},
        // job: max 4 GiB, high 3 GiB, 1 GiB in use. old: 4 GiB, memory_limit, 3 GiB headroom.
        {"v2-high-below-max", 3 * kGiB, 8, {"memory_high"}, {}, 2 * kGiB, 2 * kGiB},
        // job: max 2 GiB binds before high 3 GiB, 1.5 GiB in use; cpu.max 150000 100000.
        {"v2-high-above-max",
         2 * kGiB,
         2,
         {"cpu_quota", "memory_limit"},
         1.5,
         512 * kMiB,
         512 * kMiB},
        // app.slice: high 1 GiB, 896 MiB in use; job: max 4 GiB. old: 4 GiB, 3.5 GiB headroom.
        {"v2-parent-high", kGiB, 8, {"memory_high"}, {}, 128 * kMiB, 128 * kMiB},
        // app.slice: max 8 GiB; job: high "lots". The readable limit stays, the rest is unknown.
        {"v2-high-junk", 8 * kGiB, 8, {"memory_limit", "memory_limit_unreadable"}, {}, {}, {}},
        // job: max of two lines, high 3 GiB.
        {"v2-max-junk", 3 * kGiB, 8, {"memory_high", "memory_limit_unreadable"}, {}, {}, {}},
        // No limit at all: the machine's.
        {"v2-pressure", 16 * kGiB, 8, {}, {}, {}, 12 * kGiB},
        // v1 memory limit 2 GiB with 1 GiB in use; its soft limit (512 MiB) is no limit.
        {"hybrid-pressure-junk", 2 * kGiB, 8, {"memory_limit"}, {}, kGiB, kGiB},
    };
    for (const auto& c : cases) {
        const Probe probe = probe_machine(machine_folder::folder_root(folder(c.name)), kBudget);
        EXPECT_EQ(probe.usable->facts.ram_bytes, c.ram) << c.name;
        EXPECT_EQ(probe.usable->facts.logical_threads, c.threads) << c.name;
        EXPECT_EQ(usable_limit_names(*probe.usable), c.limits) << c.name;
        EXPECT_EQ(probe.usable->quota_cpus, c.quota) << c.name;
        EXPECT_EQ(probe.available->machine_bytes, 12 * kGiB) << c.name;
        EXPECT_EQ(probe.available->cgroup_headroom_bytes, c.headroom) << c.name;
        EXPECT_EQ(probe.available->process_bytes, c.process) << c.name;
    }
}

// A machine of 16 GiB whose process sits in /a/b of a v2 hierarchy, with `leaf` as b's
// memory.max or memory.high; a has 1 GiB in use and no limit.
struct Tree {
    TempTree t;
    MachineRoot root;
    Tree(const char* cgroup, const char* file, const char* leaf) {
        t.file("proc/self/cgroup", cgroup);
        t.file("proc/self/mountinfo",
               "30 24 0:26 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n");
        t.file("proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 12582912 kB\n");
        t.file("sys/fs/cgroup/a/b/cgroup.procs", "");
        t.file("sys/fs/cgroup/a/b/memory.current", "1073741824\n");
        // memory.high is there only beside a memory.max, as the kernel writes them.
        t.file("sys/fs/cgroup/a/b/memory.max", "max\n");
        t.file(std::string("sys/fs/cgroup/a/b/") + file, leaf);
        // What a climbing path would reach, were it followed.
        t.file("sys/fs/x/memory.max", "1073741824\n");
        t.file("sys/fs/x/memory.current", "0\n");
        root = machine_at(t.root().string());
        root.fs_type = nullptr;
        root.ram_bytes = [] { return 16 * kGiB; };
        root.affinity = [] { return std::optional<CpuList>(CpuList{0, 1, 2, 3}); };
    }
};

// The cases: a limit file that says nothing a limit can be, or a path that climbs, is
// unknown rather than no limit. The headroom and the process figure are then None, and the
// usable view keeps the machine's RAM and says why.
TEST(BudgetHostile, AnUnreadableLimitIsUnknownNotUnlimited) {
    const struct {
        const char* label;
        const char* cgroup;
        const char* file;
        const char* text;
    } cases[] = {
        {"memory.max lots", "0::/a/b\n", "memory.max", "lots\n"},
        {"memory.max -1", "0::/a/b\n", "memory.max", "-1\n"},
        {"memory.max two lines", "0::/a/b\n", "memory.max", "1073741824\n1073741824\n"},
        {"memory.high lots", "0::/a/b\n", "memory.high", "lots\n"},
        {"memory.high -1", "0::/a/b\n", "memory.high", "-1\n"},
        {"memory.high two lines", "0::/a/b\n", "memory.high", "1073741824\n1073741824\n"},
        {"a climbing v2 path", "0::/../x\n", "memory.max", "536870912\n"},
        {"a climbing v1 memory path", "4:memory:/../x\n", "memory.max", "536870912\n"},
    };
    for (const auto& c : cases) {
        const Tree tree(c.cgroup, c.file, c.text);
        Recording recording;
        MachineRoot root = tree.root;
        root.recording = &recording;
        const Probe probe = probe_machine(root, kBudget);
        EXPECT_EQ(probe.usable->facts.ram_bytes, 16 * kGiB) << c.label;
        EXPECT_EQ(usable_limit_names(*probe.usable),
                  (std::vector<std::string>{"memory_limit_unreadable"}))
            << c.label;
        EXPECT_EQ(probe.available->machine_bytes, 12 * kGiB) << c.label;
        EXPECT_EQ(probe.available->cgroup_headroom_bytes, std::nullopt) << c.label;
        EXPECT_EQ(probe.available->process_bytes, std::nullopt) << c.label;
        for (const auto& [path, record] : recording.paths) {
            EXPECT_EQ(path.find("/sys/fs/x"), std::string::npos) << c.label << ": " << path;
        }
    }
    // The same tree with a plain limit is read as ever.
    const Tree plain("0::/a/b\n", "memory.max", "2147483648\n");
    const Probe probe = probe_machine(plain.root, kBudget);
    EXPECT_EQ(usable_limit_names(*probe.usable), (std::vector<std::string>{"memory_limit"}));
    EXPECT_EQ(probe.available->process_bytes, kGiB);
}

// MemAvailable never says more than the machine has: without MemTotal to bound it, sysinfo's
// RAM does.
TEST(BudgetHostile, MemAvailableWithoutMemTotalIsBoundedByTheRam) {
    const TempTree t;
    t.file("proc/meminfo", "MemAvailable: 134217728 kB\n");
    MachineRoot root = machine_at(t.root().string());
    root.ram_bytes = [] { return 64 * kGiB; };
    const Probe probe = probe_machine(root, ProbePart::Available);
    EXPECT_EQ(probe.available->machine_bytes, 64 * kGiB);
    EXPECT_EQ(probe.available->process_bytes, 64 * kGiB);
    // And MemTotal bounds it where it is lower than the RAM.
    t.file("proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 134217728 kB\n");
    EXPECT_EQ(probe_machine(root, ProbePart::Available).available->machine_bytes, 32 * kGiB);
}

// The figures of v2-pressure as its files hold them: the machine's /proc/pressure and the
// process's own cgroup's (app.slice/job), never its parent's (all 55.55).
TEST(BudgetPressure, BothScopesAsTheFilesSay) {
    MachineRoot root = machine_folder::folder_root(folder("v2-pressure"));
    Recording recording;
    root.recording = &recording;
    const Probe probe = probe_machine(root, kBudget);
    ASSERT_TRUE(probe.available->pressure.has_value());
    const PressureNow& now = *probe.available->pressure;
    ASSERT_TRUE(now.machine && now.cgroup);
    const auto expect = [](const std::optional<PressureStall>& stall, const char* what,
                           PressureFigures some, PressureFigures full) {
        ASSERT_TRUE(stall.has_value()) << what;
        for (const auto& [got, want] :
             {std::pair{stall->some, some}, std::pair{stall->full, full}}) {
            EXPECT_EQ(got.avg10, want.avg10) << what;
            EXPECT_EQ(got.avg60, want.avg60) << what;
            EXPECT_EQ(got.avg300, want.avg300) << what;
            EXPECT_EQ(got.total_us, want.total_us) << what;
        }
    };
    expect(now.machine->cpu, "machine cpu", {2.5, 1.75, 0.9, 123456789}, {0.0, 0.0, 0.0, 0});
    expect(now.machine->memory, "machine memory", {0.12, 0.34, 1.56, 9876543},
           {0.05, 0.1, 0.2, 4321});
    expect(now.machine->io, "machine io", {7.74, 6.41, 3.83, 555000111},
           {3.1, 2.2, 1.1, 222000111});
    expect(now.cgroup->cpu, "cgroup cpu", {12.21, 10.0, 5.05, 777}, {1.01, 0.5, 0.25, 66});
    expect(now.cgroup->memory, "cgroup memory", {97.74, 60.29, 20.01, 18446744073709551615u},
           {90.0, 50.5, 15.15, 18446744073709551614u});
    expect(now.cgroup->io, "cgroup io", {0.0, 0.0, 0.0, 0}, {0.0, 0.0, 0.0, 0});
    for (const char* path : {"/proc/pressure/cpu", "/proc/pressure/memory", "/proc/pressure/io",
                             "/sys/fs/cgroup/app.slice/job/cpu.pressure",
                             "/sys/fs/cgroup/app.slice/job/memory.pressure",
                             "/sys/fs/cgroup/app.slice/job/io.pressure"}) {
        EXPECT_EQ(recording.paths[path].count(Access::Open), 1u) << path;
    }
    EXPECT_EQ(recording.paths.count("/sys/fs/cgroup/app.slice/cpu.pressure"), 0u);
}

// Junk in every pressure file but one: each malformed field is None alone, a missing file is
// that resource None, and the hybrid host's unified hierarchy is found by statfs alone.
TEST(BudgetPressure, JunkLeavesOnlyItsOwnFieldsUnknown) {
    const Probe probe =
        probe_machine(machine_folder::folder_root(folder("hybrid-pressure-junk")), kBudget);
    const PressureNow& now = *probe.available->pressure;
    ASSERT_TRUE(now.machine && now.cgroup);
    using P = std::optional<double>;
    using T = std::optional<std::uint64_t>;
    const struct {
        const char* what;
        const PressureFigures& got;
        P avg10, avg60, avg300;
        T total;
    } cases[] = {
        // A junk line before and a second "some" after: the first some counts; no full line.
        {"machine cpu some", now.machine->cpu->some, 1.5, 1.25, 1.0, 1000},
        {"machine cpu full", now.machine->cpu->full, {}, {}, {}, {}},
        // avg10=1000.00, avg60=0.5x and a total past 64 bits.
        {"machine memory some", now.machine->memory->some, {}, {}, 0.3, {}},
        // avg60=0.123 and an empty avg300.
        {"machine memory full", now.machine->memory->full, 0.1, {}, {}, 42},
        {"cgroup cpu some", now.cgroup->cpu->some, 3.0, 2.0, 1.0, 300},
        // Fields out of order and spaced out, lines ending in CR: the last word of each is not
        // a number.
        {"cgroup memory some", now.cgroup->memory->some, {}, 0.6, 0.7, 700},
        {"cgroup memory full", now.cgroup->memory->full, 0.05, 0.06, 0.07, {}},
        // "lots of pressure": read, with nothing in it.
        {"cgroup io some", now.cgroup->io->some, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.avg10, c.avg10) << c.what;
        EXPECT_EQ(c.got.avg60, c.avg60) << c.what;
        EXPECT_EQ(c.got.avg300, c.avg300) << c.what;
        EXPECT_EQ(c.got.total_us, c.total) << c.what;
    }
    EXPECT_FALSE(now.machine->io.has_value());  // no /proc/pressure/io
}

// Nothing reads the pressure but a snapshot that asks for it.
TEST(BudgetPressure, ReadOnlyWhenAsked) {
    const ProbeAsk asks[] = {
        ProbeAsk(),
        ProbeAsk(ProbePart::Usable),
        ProbePart::Usable | ProbePart::Inventory | ProbePart::Available,
        // Pressure without the snapshot has nowhere to go.
        ProbePart::Usable | ProbePart::Pressure,
    };
    for (const ProbeAsk ask : asks) {
        MachineRoot root = machine_folder::folder_root(folder("v2-pressure"));
        Recording recording;
        root.recording = &recording;
        const Probe probe = probe_machine(root, ask);
        if (probe.available) {
            EXPECT_FALSE(probe.available->pressure.has_value());
        }
        for (const auto& [path, record] : recording.paths) {
            EXPECT_EQ(path.find("pressure"), std::string::npos) << path;
        }
        for (const auto& [path, count] : recording.missing) {
            EXPECT_EQ(path.find("pressure"), std::string::npos) << path;
        }
    }
}

}  // namespace
