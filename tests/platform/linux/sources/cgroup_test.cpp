#include "platform/linux/sources/cgroup.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct QuotaCase {
    const char* text;
    std::optional<std::int32_t> cpus;
};

TEST(CgroupQuota, CpuMaxRoundsUpAndMaxOrMalformedIsNoLimit) {
    const QuotaCase cases[] = {
        {"max 100000\n", std::nullopt},
        {"max\n", std::nullopt},
        {"50000 100000\n", 1},
        {"100000 100000", 1},
        {"100001 100000\n", 2},
        {"250000 100000\n", 3},
        {"1000 1000000\n", 1},  // a thousandth of a CPU still runs on one
        {"0 100000\n", std::nullopt},
        {"50000 0\n", std::nullopt},
        {"100000\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"1.5 1\n", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551615 1\n", 2147483647},  // absurd quotas saturate, never wrap
    };
    for (const QuotaCase& c : cases) {
        EXPECT_EQ(cpus_from_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
    }
}

TEST(CgroupQuota, CfsQuotaAndPeriod) {
    EXPECT_EQ(cpus_from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus_from_cfs("150000\n", "100000\n"), 2);
    EXPECT_EQ(cpus_from_cfs("50000\n", "100000\n"), 1);
    EXPECT_EQ(cpus_from_cfs("400000\n", "100000\n"), 4);
    EXPECT_EQ(cpus_from_cfs("150000\n", "0\n"), std::nullopt);
    EXPECT_EQ(cpus_from_cfs("0\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus_from_cfs("lots\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus_from_cfs("150000\n", "\n"), std::nullopt);
}

TEST(CgroupMemory, MaxAndV1UnlimitedMeanNoLimit) {
    EXPECT_EQ(bytes_from_memory_max("max\n"), std::nullopt);
    EXPECT_EQ(bytes_from_memory_max("4294967296\n"), 4 * kGiB);
    EXPECT_EQ(bytes_from_memory_max("12G\n"), std::nullopt);
    EXPECT_EQ(bytes_from_memory_max("-4096\n"), std::nullopt);
    EXPECT_EQ(bytes_from_memory_max(""), std::nullopt);

    EXPECT_EQ(bytes_from_limit_in_bytes("2147483648\n"), 2 * kGiB);
    // LONG_MAX rounded down to 4 KiB and to 64 KiB pages, and LONG_MAX itself.
    EXPECT_EQ(bytes_from_limit_in_bytes("9223372036854771712\n"), std::nullopt);
    EXPECT_EQ(bytes_from_limit_in_bytes("9223372036854710272\n"), std::nullopt);
    EXPECT_EQ(bytes_from_limit_in_bytes("9223372036854775807\n"), std::nullopt);
    EXPECT_EQ(bytes_from_limit_in_bytes("18446744073709551615\n"), std::nullopt);
    // A petabyte is huge but is a limit someone wrote.
    EXPECT_EQ(bytes_from_limit_in_bytes("1125899906842624\n"), std::uint64_t{1} << 50);
    EXPECT_EQ(bytes_from_limit_in_bytes("-1\n"), std::nullopt);
}

TEST(CgroupQuota, TheQuotaAsItIsBesideTheRoundedCount) {
    const struct {
        const char* text;
        std::optional<double> quota;
    } cases[] = {
        {"150000 100000\n", 1.5},     {"50000 100000\n", 0.5},        {"200000 100000\n", 2.0},
        {"1000 1000000\n", 0.001},    {"max 100000\n", std::nullopt}, {"0 100000\n", std::nullopt},
        {"150000 0\n", std::nullopt}, {"1.5 1\n", std::nullopt},      {"150000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quota_from_cpu_max(c.text), c.quota) << c.text;
    }
    EXPECT_EQ(quota_from_cfs("150000\n", "100000\n"), 1.5);
    EXPECT_EQ(quota_from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(quota_from_cfs("25000\n", "100000\n"), 0.25);
}

TEST(CgroupMemory, ALimitFileSaysBytesNoLimitOrNothingALimitCanBe) {
    using Kind = MemoryLimit::Kind;
    const struct {
        const char* text;
        Kind v2;  // memory.max and memory.high
        Kind v1;  // memory.limit_in_bytes
        std::uint64_t bytes;
    } cases[] = {
        {"4294967296\n", Kind::Bytes, Kind::Bytes, 4 * kGiB},
        {"0\n", Kind::Bytes, Kind::Bytes, 0},
        {"max\n", Kind::None, Kind::Unreadable, 0},
        {"max", Kind::None, Kind::Unreadable, 0},
        {"9223372036854771712\n", Kind::Bytes, Kind::None, 9223372036854771712u},
        // What the issue names: none of these is a limit, nor the absence of one.
        {"lots\n", Kind::Unreadable, Kind::Unreadable, 0},
        {"-1\n", Kind::Unreadable, Kind::Unreadable, 0},
        {"4294967296\n4294967296\n", Kind::Unreadable, Kind::Unreadable, 0},
        {"12G\n", Kind::Unreadable, Kind::Unreadable, 0},
        {"max\nmax\n", Kind::Unreadable, Kind::Unreadable, 0},
        {"", Kind::Unreadable, Kind::Unreadable, 0},
        {"18446744073709551616\n", Kind::Unreadable, Kind::Unreadable, 0},
        {"MAX\n", Kind::Unreadable, Kind::Unreadable, 0},
    };
    for (const auto& c : cases) {
        const MemoryLimit v2 = memory_limit_from_max(c.text);
        const MemoryLimit v1 = memory_limit_from_limit_in_bytes(c.text);
        EXPECT_EQ(v2.kind, c.v2) << '"' << c.text << '"';
        EXPECT_EQ(v1.kind, c.v1) << '"' << c.text << '"';
        if (c.v2 == Kind::Bytes) {
            EXPECT_EQ(v2.bytes, c.bytes) << c.text;
        }
        if (c.v1 == Kind::Bytes) {
            EXPECT_EQ(v1.bytes, c.bytes) << c.text;
        }
    }
}

// A v2 machine whose process sits in /a/b: each level's memory.max and memory.high (nullptr
// leaves the file out), read along the path to the root.
struct PathCase {
    const char* label;
    const char* cgroup;  // /proc/self/cgroup
    const char* a_max;
    const char* a_high;
    const char* b_max;
    const char* b_high;
    std::optional<std::uint64_t> max, high;
    bool unreadable;
};

TEST(CgroupMemory, TheLeastOfEachLimitOverThePathAndWhatMakesItUnknown) {
    const PathCase cases[] = {
        {"no limits", "0::/a/b\n", "max", "max", "max", "max", {}, {}, false},
        {"no files", "0::/a/b\n", nullptr, nullptr, nullptr, nullptr, {}, {}, false},
        {"memory.high alone", "0::/a/b\n", "max", "max", "max", "2147483648", {}, 2 * kGiB, false},
        {"each from its own level", "0::/a/b\n", "4294967296", "max", "max", "3221225472", 4 * kGiB,
         3 * kGiB, false},
        {"the parent's high binds the child", "0::/a/b\n", "max", "1073741824", "4294967296", "max",
         4 * kGiB, kGiB, false},
        {"the tighter of two highs",
         "0::/a/b\n",
         "max",
         "2147483648",
         "max",
         "3221225472",
         {},
         2 * kGiB,
         false},
        // The kernel writes memory.high only beside memory.max: one alone is not asked for.
        {"a high without its max", "0::/a/b\n", nullptr, "lots", nullptr, "1024", {}, {}, false},
        {"the leaf's max says lots", "0::/a/b\n", "max", "max", "lots", "max", {}, {}, true},
        {"the leaf's max says -1", "0::/a/b\n", "max", "max", "-1", "max", {}, {}, true},
        {"the leaf's max has two lines",
         "0::/a/b\n",
         "max",
         "max",
         "1024\n1024\n",
         "max",
         {},
         {},
         true},
        {"the leaf's high says lots", "0::/a/b\n", "max", "max", "max", "lots", {}, {}, true},
        // Unknown beside a readable limit: that one is kept, and the flag says it may be less.
        {"junk beside a readable parent",
         "0::/a/b\n",
         "8589934592",
         "max",
         "lots",
         "max",
         8 * kGiB,
         {},
         true},
        // A path that climbs out of the hierarchy is never followed: nothing of /a/b is read.
        {"a climbing path", "0::/../x\n", "1024", "1024", "1024", "1024", {}, {}, true},
        {"a climbing path inside", "0::/a/../../x\n", "1024", "1024", "1024", "1024", {}, {}, true},
    };
    for (const PathCase& c : cases) {
        const TempTree t;
        t.file("proc/self/cgroup", c.cgroup);
        t.file("proc/self/mountinfo",
               "30 24 0:26 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n");
        const auto put = [&](const char* dir, const char* name, const char* text) {
            if (text != nullptr) t.file(std::string(dir) + name, text);
        };
        t.file("sys/fs/cgroup/a/b/cgroup.procs", "");
        put("sys/fs/cgroup/a/", "memory.max", c.a_max);
        put("sys/fs/cgroup/a/", "memory.high", c.a_high);
        put("sys/fs/cgroup/a/b/", "memory.max", c.b_max);
        put("sys/fs/cgroup/a/b/", "memory.high", c.b_high);
        // What a climbing path would reach, were it followed.
        put("sys/fs/x/", "memory.max", "1024");
        MachineRoot root = machine_at(t.root().string());
        root.fs_type = nullptr;
        const CgroupLimits limits = read_cgroup_limits(root, CgroupAsk(CgroupPart::Headroom));
        EXPECT_EQ(limits.memory_bytes, c.max) << c.label;
        EXPECT_EQ(limits.memory_high_bytes, c.high) << c.label;
        EXPECT_EQ(limits.memory_unreadable, c.unreadable) << c.label;
    }
}

// v1 has no throttle: its soft limit only orders reclaim when the whole machine is short, so
// it is never read as memory.high.
TEST(CgroupMemory, V1SoftLimitIsNoLimit) {
    const TempTree t;
    t.file("proc/self/cgroup", "4:memory:/job\n");
    t.file("proc/self/mountinfo",
           "41 40 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
    t.file("sys/fs/cgroup/memory/job/memory.limit_in_bytes", "4294967296\n");
    t.file("sys/fs/cgroup/memory/job/memory.soft_limit_in_bytes", "1073741824\n");
    t.file("sys/fs/cgroup/memory/job/memory.high", "1073741824\n");
    MachineRoot root = machine_at(t.root().string());
    root.fs_type = nullptr;
    const CgroupLimits limits = read_cgroup_limits(root);
    EXPECT_EQ(limits.memory_bytes, 4 * kGiB);
    EXPECT_EQ(limits.memory_high_bytes, std::nullopt);
    EXPECT_FALSE(limits.memory_unreadable);
}

// The pressure of the process's own cgroup on the unified hierarchy, also where that hierarchy
// sits beside v1 (/sys/fs/cgroup/unified), read only when asked; none without a unified line.
TEST(CgroupPressure, TheOwnCgroupsFilesOnlyWhenAsked) {
    const struct {
        const char* label;
        const char* cgroup;
        const char* unified_dir;  // where the unified hierarchy is mounted
        bool found;
    } cases[] = {
        {"v2", "0::/a/b\n", "sys/fs/cgroup", true},
        {"hybrid", "4:memory:/a/b\n0::/a/b\n", "sys/fs/cgroup/unified", true},
        {"v1 alone", "4:memory:/a/b\n", "sys/fs/cgroup/unified", false},
    };
    for (const auto& c : cases) {
        const TempTree t;
        t.file("proc/self/cgroup", c.cgroup);
        const std::string dir = c.unified_dir;
        t.file(dir + "/a/b/cgroup.procs", "");
        t.file(dir + "/a/b/cpu.pressure", "some avg10=1.00 avg60=2.00 avg300=3.00 total=4\n");
        t.file(dir + "/a/b/memory.pressure", "some avg10=5.00 avg60=6.00 avg300=7.00 total=8\n");
        // The parent's, which is not the process's own.
        t.file(dir + "/a/cpu.pressure", "some avg10=9.00 avg60=9.00 avg300=9.00 total=9\n");
        MachineRoot root = machine_at(t.root().string());
        const std::string mount = "/" + dir;
        root.fs_type = [mount](std::string_view path) -> std::optional<long> {
            if (path == mount) return kCgroup2Magic;
            return std::nullopt;
        };
        EXPECT_FALSE(read_cgroup_limits(root).pressure.has_value()) << c.label;
        const CgroupLimits limits = read_cgroup_limits(root, CgroupAsk(CgroupPart::Pressure));
        ASSERT_EQ(limits.pressure.has_value(), c.found) << c.label;
        if (!c.found) continue;
        ASSERT_TRUE(limits.pressure->cpu.has_value()) << c.label;
        EXPECT_EQ(limits.pressure->cpu->some.total_us, 4u) << c.label;
        EXPECT_EQ(limits.pressure->memory->some.avg10, 5.0) << c.label;
        EXPECT_FALSE(limits.pressure->io.has_value()) << c.label;
    }
}

TEST(CgroupFiles, ProcCgroupKeepsColonsInThePath) {
    const auto m = parse_proc_cgroup(
        "12:cpu,cpuacct:/a:b\n1:name=systemd:/\n0::/user.slice/x\nnot a line\n7:pids");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].hierarchy_id, "12");
    EXPECT_EQ(m[0].controllers, "cpu,cpuacct");
    EXPECT_EQ(m[0].path, "/a:b");
    EXPECT_EQ(m[2].hierarchy_id, "0");
    EXPECT_EQ(m[2].controllers, "");
    EXPECT_EQ(m[2].path, "/user.slice/x");
}

TEST(CgroupFiles, MountinfoKeepsCgroupMountsWithEscapesResolved) {
    const auto mounts = parse_cgroup_mounts(
        "24 1 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
        // No optional fields at all.
        "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        // Several optional fields, and a space and a backslash written as octal escapes.
        "41 40 0:33 /docker/a\\040b /mnt/my\\040cg\\134x ro master:12 shared:3 - cgroup cgroup "
        "rw,memory\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
        // Cut short after the separator: skipped, as is a line without one.
        "43 32 0:40 / /x rw - cgroup\n"
        "44 32 0:41 / /y rw cgroup cgroup rw,cpu\n");
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mount_point, "/sys/fs/cgroup/cpu");
    EXPECT_FALSE(mounts[0].unified);
    EXPECT_EQ(mounts[0].super_options, "rw,cpu");
    EXPECT_EQ(mounts[1].root, "/docker/a b");
    EXPECT_EQ(mounts[1].mount_point, "/mnt/my cg\\x");
    EXPECT_EQ(mounts[1].super_options, "rw,memory");
    EXPECT_TRUE(mounts[2].unified);
    EXPECT_EQ(mounts[2].mount_point, "/sys/fs/cgroup/unified");
}

struct DirsCase {
    const char* root;
    const char* path;
    std::vector<std::string> dirs;
};

TEST(CgroupFiles, PathDirsRunFromTheProcessUpToTheMountPoint) {
    const DirsCase cases[] = {
        {"/", "/", {"R/mp"}},
        {"/", "/a/b", {"R/mp/a/b", "R/mp/a", "R/mp"}},
        {"/", "/a/b/", {"R/mp/a/b", "R/mp/a", "R/mp"}},
        {"/a", "/a/b", {"R/mp/b", "R/mp"}},
        {"/a/", "/a/b", {"R/mp/b", "R/mp"}},
        {"/a/b", "/a/b", {"R/mp"}},
        {"/a/b", "/a/bc", {}},  // a sibling sharing a prefix is not inside the mount
        {"/a/b", "/c", {}},
        {"/", "/../outside", {}},  // seen from inside another cgroup namespace
        {"/", "/a/..", {}},
        {"/", "/a/..b", {"R/mp/a/..b", "R/mp/a", "R/mp"}},  // a name, not a climb
        {"/", "", {}},
        {"/", "relative", {}},
    };
    for (const DirsCase& c : cases) {
        const CgroupMount mount{c.root, "/mp", false, "rw,memory"};
        EXPECT_EQ(cgroup_path_dirs(mount, c.path, "R"), c.dirs) << c.root << " " << c.path;
    }
}

}  // namespace
