// The usable-facts probe against the running kernel: a real child cgroup with a memory limit
// and a CPU quota, and a narrowed affinity mask. Only forked children are moved or narrowed;
// the test process stays where it is. Skips wherever the machine refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/classify.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "platform/linux/stages/usable.h"
#include "temp_tree.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Travels from the child to the parent through a pipe as raw bytes, so it must hold no pointers or
// owning members.
struct ChildReport {
    HwFacts machine;
    UsableFacts usable;
};
// A byte copy between processes is only meaningful for trivially copyable types; adding a string
// or vector to either struct stops the build here.
static_assert(std::is_trivially_copyable_v<HwFacts>);
static_assert(std::is_trivially_copyable_v<UsableFacts>);

// A refusal makes the caller skip its test, while the third status, 1, means that the report was
// not written whole and fails it.
enum ChildExit { kProbed = 0, kRefused = 2 };

// Opens without O_CREAT, so a missing control file is a failure and no file is created. The text
// must go out in a single write, because the kernel takes each write to a cgroup file as a
// complete value.
bool write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

// Runs `setup` in a forked child, then the probe with the usable view there; empty optional when
// `setup` was refused.
std::optional<ChildReport> probe_in_child(const std::function<bool()>& setup) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // _exit ends the child without unwinding the stack or flushing the stdio buffers copied
        // from the parent, so a caller's MadeDirs does not remove the folders from here and no
        // test output appears twice.
        if (!setup()) ::_exit(kRefused);
        ChildReport report{};
        const Probe probe = probe_machine(linux_machine_root(), ProbeAsk(ProbePart::Usable));
        report.machine = probe.facts;
        report.usable = *probe.usable;
        const bool sent = ::write(fds[1], &report, sizeof report) == sizeof report;
        ::_exit(sent ? kProbed : 1);
    }
    ::close(fds[1]);
    ChildReport report{};
    std::size_t got = 0;
    // A read may deliver only part of the report, so each one continues at the byte reached. End
    // of file can arrive only because the parent has closed its own write end; a child that was
    // refused writes nothing and leaves got at 0.
    while (child > 0 && got < sizeof report) {
        const ssize_t n =
            ::read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    ::close(fds[0]);
    // The wait comes after the pipe is drained, so the child cannot block on a full pipe while the
    // parent waits for its exit.
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        ADD_FAILURE() << "the probing child did not finish normally";
        return std::nullopt;
    }
    // Tested before the size check, since a refused child has sent no bytes and that is not a
    // failure.
    if (WEXITSTATUS(status) == kRefused) return std::nullopt;
    // ASSERT macros need a function returning void, so these checks are non-fatal and the report
    // is returned even after one fails.
    EXPECT_EQ(WEXITSTATUS(status), kProbed);
    EXPECT_EQ(got, sizeof report);
    return report;
}

// Cgroup folders made by a test, removed innermost first on every way out of it.
struct MadeDirs {
    std::vector<std::string> dirs;
    ~MadeDirs() {
        // rmdir refuses a folder that still has a child, so callers must make the outer folder
        // before the inner one. It also refuses a cgroup with a live process in it; probe_in_child
        // has reaped its child by the time this runs.
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            if (::rmdir(it->c_str()) != 0)
                ADD_FAILURE() << "rmdir " << *it << ": " << std::strerror(errno);
        }
    }
    // A folder that already exists counts as a failure and is not recorded, so the destructor
    // removes only what this object made.
    bool make(const std::string& dir) {
        if (::mkdir(dir.c_str(), 0755) != 0) return false;
        dirs.push_back(dir);
        return true;
    }
};

// This process's own folder in the v1 hierarchy that carries `controller`.
std::optional<std::string> own_v1_dir(const char* controller) {
    const auto cgroup = read_text_file(host_root(), "/proc/self/cgroup");
    const auto mountinfo = read_text_file(host_root(), "/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return std::nullopt;
    const auto mounts = parse_cgroup_mounts(*mountinfo);
    for (const CgroupMembership& member : parse_proc_cgroup(*cgroup)) {
        // The commas added at both ends make the search match whole names: "cpu" is found in
        // ",cpu,cpuacct," but not in ",cpuset,".
        const std::string list = "," + member.controllers + ",";
        if (list.find(std::string(",") + controller + ",") == std::string::npos) continue;
        for (const CgroupMount& mount : mounts) {
            const std::string options = "," + mount.super_options + ",";
            if (mount.unified ||
                options.find(std::string(",") + controller + ",") == std::string::npos) {
                continue;
            }
            // A mount that yields no folder for this path is passed over and the next one is
            // tried.
            const auto dirs = cgroup_path_dirs(mount, member.path, "");
            if (!dirs.empty()) return dirs.front();
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
    const auto text = read_text_file(host_root(), path);
    if (!text) return std::nullopt;
    return parse_sysfs_decimal(*text);
}

// Gives one line for the test log, with limits shown as "limits=[ cpu_quota memory_limit ]", or
// "limits=[ ]" when there are none.
std::string describe(const UsableFacts& u) {
    std::string text = "ram_bytes=" + std::to_string(u.facts.ram_bytes) +
                       " physical_cores=" + std::to_string(u.facts.physical_cores) +
                       " logical_threads=" + std::to_string(u.facts.logical_threads) + " limits=[";
    for (const std::string& name : usable_limit_names(u))
        text += " " + name;
    return text + " ] class=" + dored_name(classify_dored(u.facts).dored);
}

TEST(UsableKernel, NestedChildCgroupWithMemoryLimitAndCpuQuota) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create cgroups";
    const auto memory = own_v1_dir("memory");
    const auto cpu = own_v1_dir("cpu");
    if (!memory || !cpu) GTEST_SKIP() << "no cgroup v1 memory and cpu controllers here";

    // The limits sit on the outer folder and the child runs in the inner one: the probe must
    // walk up the path to find them.
    const std::string name = "/dored-test-" + std::to_string(::getpid());
    const std::string mem_outer = *memory + name;
    const std::string mem_inner = mem_outer + "/job";
    const std::string cpu_outer = *cpu + name;
    const std::string cpu_inner = cpu_outer + "/job";
    MadeDirs made;
    if (!made.make(mem_outer) || !made.make(mem_inner)) {
        GTEST_SKIP() << "cannot create a memory cgroup: " << std::strerror(errno);
    }
    // Where one hierarchy carries both controllers the paths are equal and the folders already
    // exist; a second mkdir would fail and skip the test for no reason.
    if (cpu_outer != mem_outer && (!made.make(cpu_outer) || !made.make(cpu_inner))) {
        GTEST_SKIP() << "cannot create a cpu cgroup: " << std::strerror(errno);
    }
    // A quota of 50000 microseconds in each period of 100000 is half a CPU; the memory limit is
    // 1536 MiB, or 1610612736 bytes.
    if (!write_file(mem_outer + "/memory.limit_in_bytes", std::to_string(1536 * kMiB)) ||
        !write_file(cpu_outer + "/cpu.cfs_period_us", "100000") ||
        !write_file(cpu_outer + "/cpu.cfs_quota_us", "50000")) {
        GTEST_SKIP() << "cannot set cgroup limits: " << std::strerror(errno);
    }
    // The kernel may round the limit to whole pages, so the checks below use the value it holds,
    // not the one written.
    const auto limit = read_number(mem_outer + "/memory.limit_in_bytes");
    ASSERT_TRUE(limit.has_value());

    // The baseline is probed in the test process, because limits that already apply to it are
    // inherited by the child and may be tighter than the new ones.
    const Probe probe = probe_machine(linux_machine_root(), ProbeAsk(ProbePart::Usable));
    const HwFacts& machine = probe.facts;
    const UsableFacts& here = *probe.usable;
    const auto report = probe_in_child([&] {
        // This runs after the fork, so getpid names the child and the test process stays in its
        // own cgroups.
        const std::string pid = std::to_string(::getpid());
        return write_file(mem_inner + "/cgroup.procs", pid) &&
               write_file(cpu_inner + "/cgroup.procs", pid);
    });
    if (!report) GTEST_SKIP() << "cannot move a child process into the new cgroup";
    std::cout << "[ usable ] in a child cgroup: " << describe(report->usable) << "\n";

    // The machine's own answer does not move with the process.
    EXPECT_EQ(report->machine.ram_bytes, machine.ram_bytes);
    EXPECT_EQ(report->machine.logical_threads, machine.logical_threads);
    EXPECT_EQ(report->machine.physical_cores, machine.physical_cores);

    const UsableFacts& u = report->usable;
    EXPECT_EQ(u.facts.ram_bytes, std::min(here.facts.ram_bytes, *limit));
    // The flag is expected only when the limit lowers the figure: a machine with less RAM than the
    // limit reports no memory limit.
    EXPECT_EQ(u.memory_limit, u.facts.ram_bytes < machine.ram_bytes);
    // Half a CPU of quota rounds up to one.
    EXPECT_EQ(u.facts.logical_threads, std::min(here.facts.logical_threads, 1));
    // With one usable thread to begin with, the quota takes nothing away and the flag stays off.
    EXPECT_EQ(u.cpu_quota, here.facts.logical_threads > 1);
    EXPECT_EQ(u.cpu_affinity, here.cpu_affinity);
    EXPECT_LE(u.facts.physical_cores, 1);
    EXPECT_EQ(u.facts.gpu_kind, machine.gpu_kind);
    // 1.5 GiB of usable memory is below the RAM gate.
    const DoredResult usable_class = classify_dored(u.facts);
    EXPECT_EQ(usable_class.dored, Dored::Mini);
    EXPECT_EQ(usable_class.reason, "RAM < ~7.5GB");
}

TEST(UsableKernel, NarrowedAffinityInAChild) {
    const Probe probe = probe_machine(linux_machine_root(), ProbeAsk(ProbePart::Usable));
    const HwFacts& machine = probe.facts;
    const UsableFacts& here = *probe.usable;
    const auto mask = read_affinity_cpus();
    ASSERT_TRUE(mask.has_value());
    ASSERT_FALSE(mask->empty());
    // Takes a CPU from the current mask instead of a fixed number, since CPU 0 may be outside the
    // set this process is allowed to use.
    const int cpu = static_cast<int>(mask->front());
    const auto report = probe_in_child([cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        // Pid 0 means the calling thread, which is the forked child's only one.
        return ::sched_setaffinity(0, sizeof set, &set) == 0;
    });
    if (!report) GTEST_SKIP() << "sched_setaffinity refused";
    std::cout << "[ usable ] on CPU " << cpu << " only: " << describe(report->usable) << "\n";

    const UsableFacts& u = report->usable;
    EXPECT_EQ(u.facts.logical_threads, 1);
    EXPECT_EQ(u.facts.physical_cores, 1);
    // On a machine with a single thread, a mask of one CPU leaves nothing out and so is no limit.
    EXPECT_EQ(u.cpu_affinity, machine.logical_threads > 1);
    EXPECT_EQ(u.facts.ram_bytes, here.facts.ram_bytes);
    EXPECT_EQ(u.memory_limit, here.memory_limit);
    EXPECT_EQ(report->machine.logical_threads, machine.logical_threads);
}

// This process as it runs: the usable facts never exceed the machine's where both are known,
// and the affinity flag matches the kernel's mask.
TEST(UsableKernel, ThisProcessAsItRuns) {
    const Probe probe = probe_machine(linux_machine_root(), ProbeAsk(ProbePart::Usable));
    const HwFacts& machine = probe.facts;
    const UsableFacts& u = *probe.usable;
    // The bare probe of _dored and the package's probe give the same machine.
    EXPECT_EQ(fill_hw_facts_platform().logical_threads, machine.logical_threads);
    std::cout << "[ usable ] this process: " << describe(u) << "\n";
    EXPECT_LE(u.facts.ram_bytes, machine.ram_bytes);
    EXPECT_LE(u.facts.logical_threads, machine.logical_threads);
    EXPECT_GE(u.facts.logical_threads, 1);
    EXPECT_LE(u.facts.physical_cores, u.facts.logical_threads);
    const auto mask = read_affinity_cpus();
    ASSERT_TRUE(mask.has_value());
    // The flag depends on the size of the mask: 4 allowed CPUs on a machine with 16 threads set
    // it, and all 16 leave it off.
    EXPECT_EQ(u.cpu_affinity, static_cast<std::int32_t>(mask->size()) < machine.logical_threads);
}

}  // namespace
