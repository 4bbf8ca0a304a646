#include "platform/linux/sources/cgroup.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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
