// The snapshot of the memory free now: /proc/meminfo, the cgroup headroom, amdgpu's memory in
// use, and the rules that join them. The NVIDIA library's part is in nvml_test.cpp.

#include "platform/linux/stages/available.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/meminfo.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

using Bytes = std::optional<std::uint64_t>;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A meminfo text as the kernel writes it, with `available` (in kB) where given.
std::string meminfo_text(const char* available_line) {
    return std::string("MemTotal:       16384000 kB\nMemFree:         8192000 kB\n") +
           available_line + "Buffers:          204800 kB\nHugePages_Total:       0\n";
}

TEST(Meminfo, OnlyWhatTheKernelWroteNeverAGuess) {
    const struct {
        const char* label;
        std::string text;
        Bytes total, available, machine;
    } cases[] = {
        {"as written", meminfo_text("MemAvailable:   12288000 kB\n"), 16384000 * 1024ULL,
         12288000 * 1024ULL, 12288000 * 1024ULL},
        // Before Linux 3.14: free, buffers and caches are there, but no estimate is made here.
        {"no MemAvailable", meminfo_text(""), 16384000 * 1024ULL, {}, {}},
        // Emulated files compute the two apart; the machine has no more than its total.
        {"above the total", meminfo_text("MemAvailable:   20000000 kB\n"), 16384000 * 1024ULL,
         20000000 * 1024ULL, 16384000 * 1024ULL},
        {"no total", "MemAvailable: 1024 kB\n", {}, 1024 * 1024ULL, 1024 * 1024ULL},
        {"zero", meminfo_text("MemAvailable:          0 kB\n"), 16384000 * 1024ULL, 0, 0},
        {"no line feed at the end", "MemAvailable: 4 kB", {}, 4096, 4096},
        {"carriage returns", "MemTotal: 8 kB\r\nMemAvailable: 4 kB\r\n", 8192, 4096, 4096},
        // kB times 1024 past 64 bits, and the largest that fits.
        {"overflow", "MemAvailable: 18014398509481984 kB\n", {}, {}, {}},
        {"largest",
         "MemAvailable: 18014398509481983 kB\n",
         {},
         18446744073709550592ULL,
         18446744073709550592ULL},
        {"more digits than 64 bits", "MemAvailable: 99999999999999999999999 kB\n", {}, {}, {}},
        {"negative", "MemAvailable: -4 kB\n", {}, {}, {}},
        {"no unit", "MemAvailable: 4096\n", {}, {}, {}},
        {"another unit", "MemAvailable: 4 MB\n", {}, {}, {}},
        {"unit glued on", "MemAvailable: 4kB\n", {}, {}, {}},
        {"no number", "MemAvailable: kB\n", {}, {}, {}},
        {"a fraction", "MemAvailable: 4.5 kB\n", {}, {}, {}},
        {"a name that only starts alike", "MemAvailableX: 4 kB\nMemAvailable 8 kB\n", {}, {}, {}},
        {"garbage around it", "\x01\xff junk\n\n:::\nMemAvailable:  4 kB\nnoise", {}, 4096, 4096},
        // The kernel writes each name once; a second line does not replace the first.
        {"written twice", "MemAvailable: 4 kB\nMemAvailable: 8 kB\n", {}, 4096, 4096},
        {"a bad first line", "MemAvailable: lots\nMemAvailable: 8 kB\n", {}, {}, {}},
        {"empty", "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        const Meminfo found = parse_meminfo(c.text);
        EXPECT_EQ(found.total_bytes, c.total) << c.label;
        EXPECT_EQ(found.available_bytes, c.available) << c.label;
        EXPECT_EQ(machine_available_bytes(found), c.machine) << c.label;
    }
}

TEST(Meminfo, ReadUnderTheRootOrNothing) {
    const TempTree t;
    const MachineRoot root = machine_at(t.root().string());
    EXPECT_EQ(machine_available_bytes(read_meminfo(root)), std::nullopt);
    t.dir("proc/meminfo");  // a folder in its place
    EXPECT_EQ(machine_available_bytes(read_meminfo(root)), std::nullopt);
    std::filesystem::remove(t.path("proc/meminfo"));
    t.file("proc/meminfo", meminfo_text("MemAvailable:   12288000 kB\n"));
    EXPECT_EQ(machine_available_bytes(read_meminfo(root)), 12288000 * 1024ULL);
}

TEST(CgroupHeadroom, LimitLessUsageNeverBelowZeroNorAboveTheLimit) {
    const struct {
        std::optional<std::string> usage;
        std::uint64_t headroom;
    } cases[] = {
        {"805306368\n", 256 * kMiB},
        {"0\n", kGiB},
        {"1073741824\n", 0},
        {"2147483648\n", 0},  // over the limit (v2 lets memory.max be set below the usage)
        {"18446744073709551615\n", 0},
        {std::nullopt, kGiB},  // no usage file: the limit still bounds the headroom
        {"lots\n", kGiB},
        {"-4096\n", kGiB},
        {"", kGiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headroom_below(kGiB, c.usage), c.headroom) << c.usage.value_or("(none)");
    }
}

// A v2 machine whose process sits in /a/b/c, each level with the given memory.max and
// memory.current ("" leaves the file out).
MachineRoot v2_machine(const TempTree& t, const char* const (&levels)[4][2]) {
    t.file("proc/self/cgroup", "0::/a/b/c\n");
    t.file("proc/self/mountinfo", "30 24 0:26 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n");
    const char* dirs[] = {"sys/fs/cgroup", "sys/fs/cgroup/a", "sys/fs/cgroup/a/b",
                          "sys/fs/cgroup/a/b/c"};
    for (int i = 0; i < 4; ++i) {
        t.file(std::string(dirs[i]) + "/cgroup.procs", "");
        if (*levels[i][0] != '\0') t.file(std::string(dirs[i]) + "/memory.max", levels[i][0]);
        if (*levels[i][1] != '\0') t.file(std::string(dirs[i]) + "/memory.current", levels[i][1]);
    }
    MachineRoot root = machine_at(t.root().string());
    root.fs_type = nullptr;
    return root;
}

TEST(CgroupHeadroom, TheTightestLevelOnTheWayToTheRoot) {
    const struct {
        const char* label;
        const char* levels[4][2];  // root, a, b, c: memory.max, memory.current
        Bytes limit, headroom;
    } cases[] = {
        {"no limit", {{"", ""}, {"max", "100"}, {"max", "100"}, {"max", "100"}}, {}, {}},
        // The smaller limit has more room left than the larger one above it.
        {"the outer level is fuller",
         {{"", ""}, {"8589934592", "8053063680"}, {"4294967296", "1073741824"}, {"max", "5"}},
         4 * kGiB,
         512 * kMiB},
        {"the inner level is fuller",
         {{"", ""}, {"8589934592", "1073741824"}, {"max", "5"}, {"2147483648", "2147483000"}},
         2 * kGiB,
         648},
        {"usage over the limit",
         {{"", ""}, {"max", ""}, {"1073741824", "1073745920"}, {"max", ""}},
         kGiB,
         0},
        {"a level without its usage",
         {{"", ""}, {"1073741824", ""}, {"4294967296", "100"}, {"max", ""}},
         kGiB,
         kGiB},
    };
    for (const auto& c : cases) {
        const TempTree t;
        const MachineRoot root = v2_machine(t, c.levels);
        const CgroupLimits asked = read_cgroup_limits(root, CgroupAsk(CgroupPart::Headroom));
        EXPECT_EQ(asked.memory_bytes, c.limit) << c.label;
        EXPECT_EQ(asked.memory_headroom_bytes, c.headroom) << c.label;
        // Unasked, the usage is not read and the limits are the same.
        const CgroupLimits plain = read_cgroup_limits(root);
        EXPECT_EQ(plain.memory_bytes, c.limit) << c.label;
        EXPECT_EQ(plain.memory_headroom_bytes, std::nullopt) << c.label;
    }
}

TEST(CgroupHeadroom, V1UsageInBytesBesideItsLimit) {
    const TempTree t;
    t.file("proc/self/cgroup", "4:memory:/batch/job\n");
    t.file("proc/self/mountinfo",
           "41 40 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
    // The root's "unlimited", then a limit above and a tighter headroom below.
    t.file("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    t.file("sys/fs/cgroup/memory/memory.usage_in_bytes", "20000000000\n");
    t.file("sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "4294967296\n");
    t.file("sys/fs/cgroup/memory/batch/memory.usage_in_bytes", "3221225472\n");
    t.file("sys/fs/cgroup/memory/batch/job/memory.limit_in_bytes", "2147483648\n");
    t.file("sys/fs/cgroup/memory/batch/job/memory.usage_in_bytes", "536870912\n");
    MachineRoot root = machine_at(t.root().string());
    root.fs_type = nullptr;
    const CgroupLimits limits = read_cgroup_limits(root, CgroupAsk(CgroupPart::Headroom));
    EXPECT_EQ(limits.memory_bytes, 2 * kGiB);
    EXPECT_EQ(limits.memory_headroom_bytes, kGiB);
}

TEST(Available, TheProcessGetsTheSmallerAndNothingWithoutTheMachine) {
    const struct {
        const char* label;
        Bytes total;  // MemTotal
        Bytes machine, headroom;
        bool unreadable;  // a limit there but unreadable
        Bytes machine_out, headroom_out, process;
    } cases[] = {
        {"no limit", 16 * kGiB, 12 * kGiB, {}, false, 12 * kGiB, {}, 12 * kGiB},
        {"a limit with room", 16 * kGiB, 12 * kGiB, 20 * kGiB, false, 12 * kGiB, 20 * kGiB,
         12 * kGiB},
        {"a tight limit", 16 * kGiB, 12 * kGiB, 256 * kMiB, false, 12 * kGiB, 256 * kMiB,
         256 * kMiB},
        {"a full limit", 16 * kGiB, 12 * kGiB, 0, false, 12 * kGiB, 0, 0},
        // The headroom alone could be more than the machine has: not a figure to size by.
        {"an old kernel under a limit", 16 * kGiB, {}, 256 * kMiB, false, {}, 256 * kMiB, {}},
        {"an old kernel", 16 * kGiB, {}, {}, false, {}, {}, {}},
        // A limit that is there but unreadable: what the process may take is unknown.
        {"an unreadable limit", 16 * kGiB, 12 * kGiB, {}, true, 12 * kGiB, {}, {}},
        {"an unreadable limit beside a readable one",
         16 * kGiB,
         12 * kGiB,
         kGiB,
         true,
         12 * kGiB,
         {},
         {}},
        // No MemTotal to bound MemAvailable: the machine's RAM does (sysinfo, 64 GiB here).
        {"no MemTotal", {}, 128 * kGiB, {}, false, 64 * kGiB, {}, 64 * kGiB},
    };
    for (const auto& c : cases) {
        Meminfo meminfo;
        meminfo.total_bytes = c.total;
        meminfo.available_bytes = c.machine;
        CgroupLimits limits;
        limits.memory_headroom_bytes = c.headroom;
        limits.memory_unreadable = c.unreadable;
        const AvailableMemory a = available_from(meminfo, 64 * kGiB, limits, GpuWalk{});
        EXPECT_EQ(a.machine_bytes, c.machine_out) << c.label;
        EXPECT_EQ(a.cgroup_headroom_bytes, c.headroom_out) << c.label;
        EXPECT_EQ(a.process_bytes, c.process) << c.label;
        EXPECT_TRUE(a.gpus.empty()) << c.label;
    }
}

TEST(Available, GpuFiguresThatContradictTheTotalAreUnknown) {
    const struct {
        const char* label;
        std::uint64_t total;
        Bytes used, free;
        Bytes expect_total, expect_used, expect_free;
    } cases[] = {
        {"amdgpu", 8 * kGiB, kGiB, {}, 8 * kGiB, kGiB, 7 * kGiB},
        {"amdgpu, all in use", 8 * kGiB, 8 * kGiB, {}, 8 * kGiB, 8 * kGiB, 0},
        {"amdgpu, more in use than it has", 8 * kGiB, 9 * kGiB, {}, 8 * kGiB, {}, {}},
        {"amdgpu without its used file", 8 * kGiB, {}, {}, 8 * kGiB, {}, {}},
        {"nvidia", 8 * kGiB, 2 * kGiB, 6 * kGiB, 8 * kGiB, 2 * kGiB, 6 * kGiB},
        // Reserved memory is in neither: free and used need not add up to the total.
        {"nvidia with reserved memory", 8 * kGiB, 2 * kGiB, 5 * kGiB, 8 * kGiB, 2 * kGiB, 5 * kGiB},
        {"nvidia, free above the total", 8 * kGiB, 0, 9 * kGiB, 8 * kGiB, {}, {}},
        // Total, free and used all 24 GiB: each within the total, together a contradiction.
        {"nvidia, free and used each the total",
         24 * kGiB,
         24 * kGiB,
         24 * kGiB,
         24 * kGiB,
         {},
         {}},
        {"nvidia, free and used past 64 bits together",
         8 * kGiB,
         4 * kGiB,
         ~std::uint64_t{0},
         8 * kGiB,
         {},
         {}},
        {"no total", 0, kGiB, kGiB, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const GpuMemoryUse use = gpu_memory_use("0000:03:00.0", c.total, c.used, c.free);
        EXPECT_EQ(use.slot, "0000:03:00.0") << c.label;
        EXPECT_EQ(use.total_bytes, c.expect_total) << c.label;
        EXPECT_EQ(use.used_bytes, c.expect_used) << c.label;
        EXPECT_EQ(use.free_bytes, c.expect_free) << c.label;
    }
}

// amdgpu's used bytes are read in the bus listing, beside its total, only when asked; a device
// without a total of its own (an Intel GPU) is listed with nothing known.
TEST(Available, AmdgpuMemoryInUseFromTheBusListing) {
    const TempTree t;
    const std::string amd = "sys/bus/pci/devices/0000:03:00.0/";
    t.file(amd + "class", "0x030000\n");
    t.file(amd + "vendor", "0x1002\n");
    t.file(amd + "device", "0x7340\n");
    t.file(amd + "mem_info_vram_total", "8573157376\n");
    t.file(amd + "mem_info_vram_used", "1073741824\n");
    const std::string intel = "sys/bus/pci/devices/0000:00:02.0/";
    t.file(intel + "class", "0x030000\n");
    t.file(intel + "vendor", "0x8086\n");
    t.file(intel + "device", "0x46a6\n");
    const MachineRoot root = machine_at(t.root().string());

    EXPECT_EQ(read_pci_gpus(root).gpus.at(1).vram_used, std::nullopt);
    const Probe probe = probe_machine(root, ProbePart::Available);
    ASSERT_TRUE(probe.available.has_value());
    ASSERT_EQ(probe.available->gpus.size(), 2u);
    const GpuMemoryUse& igpu = probe.available->gpus[0];
    const GpuMemoryUse& card = probe.available->gpus[1];
    EXPECT_EQ(igpu.slot, "0000:00:02.0");
    EXPECT_EQ(igpu.total_bytes, std::nullopt);
    EXPECT_EQ(igpu.free_bytes, std::nullopt);
    EXPECT_EQ(card.slot, "0000:03:00.0");
    EXPECT_EQ(card.total_bytes, 8573157376u);
    EXPECT_EQ(card.used_bytes, kGiB);
    EXPECT_EQ(card.free_bytes, 8573157376u - kGiB);
    // Nothing of it in the answers that did not ask.
    EXPECT_FALSE(probe_machine(root, ProbeAsk(ProbePart::Usable) | ProbePart::Inventory)
                     .available.has_value());
}

}  // namespace
