/*
 * Checks the CPU list parser on literal texts, then the affinity reader against two other sources:
 * the list the kernel prints for this process, and a mask that a forked child sets for itself. An
 * empty list and nullopt differ: the first is a valid text naming no CPU, the second a text that
 * cannot be used.
 */
#include "platform/linux/sources/affinity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(CpuList, KernelFormat) {
    EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (CpuList{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(parse_cpu_list("0\n"), (CpuList{0}));
    EXPECT_EQ(parse_cpu_list("\n"), CpuList{});
    EXPECT_EQ(parse_cpu_list("1023"), (CpuList{1023}));
}

TEST(CpuList, MalformedOrUnboundedIsUnknown) {
    // Lists must ascend, so "1,0" and "0-3,2" fail. "0-2147483647" has valid ends but would expand
    // to 2^31 entries, and 2147483648 is one past the 32-bit maximum.
    for (const char* text : {"0-", "-3", "3-1", "a", "0,,1", "0,", "1,0", "0-3,2", "0 - 3",
                             "0-4294967295", "0-2147483647", "2147483648"}) {
        EXPECT_EQ(parse_cpu_list(text), std::nullopt) << '"' << text << '"';
    }
}

// The kernel tells the same mask twice: through the system call and in /proc/self/status.
TEST(Affinity, MatchesCpusAllowedList) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::optional<CpuList> listed;
    while (std::getline(status, line)) {
        // The key is 18 characters long with its colon, so the parser gets what follows it.
        if (line.rfind("Cpus_allowed_list:", 0) == 0) listed = parse_cpu_list(line.substr(18));
    }
    if (!listed) GTEST_SKIP() << "no Cpus_allowed_list in /proc/self/status";
    EXPECT_EQ(read_affinity_cpus(), listed);
}

// A forked child narrows its own mask; the parent's stays as it was.
TEST(Affinity, SeesANarrowedMask) {
    const auto before = read_affinity_cpus();
    ASSERT_TRUE(before.has_value());
    ASSERT_FALSE(before->empty());
    const std::int32_t last = before->back();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(last), &set);
        // The child leaves through _exit so that it never returns into the test runner. Its exit
        // code carries the result: 0 for a match, 1 for a mismatch, 2 for a refused call.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(2);
        const auto seen = read_affinity_cpus();
        ::_exit(seen && *seen == CpuList{last} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "sched_setaffinity refused";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_affinity_cpus(), before);
}

}  // namespace
