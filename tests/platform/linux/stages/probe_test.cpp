/*
 * Checks the Linux probe on the machine the tests run on and on a root whose path does not exist,
 * where only injected answers are left. The first test gets RAM and thread counts from the kernel
 * by its own route and compares them with the probe's. The fallback test swaps the thread-count
 * function in the root between two probes. The last test attaches a Recording to the root before
 * probing, then goes through the paths and links collected in it.
 */
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/classify.h"
#include "core/detect.h"
#include "platform/linux/seam/recording.h"

namespace {

// A file that cannot be opened gives 0, which the caller takes as the sign to expect the standard
// library's thread count instead.
int count_processor_lines(const char* path) {
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("processor", 0) == 0 && line.find(':') != std::string::npos) ++count;
    }
    return count;
}

TEST(Probe, AgreesWithTheKernelOnThisMachine) {
    struct sysinfo info{};
    ASSERT_EQ(::sysinfo(&info), 0);
    const HwFacts f = fill_hw_facts_platform();
    // sysinfo counts RAM in units of mem_unit bytes; the cast comes before the multiplication so
    // that the product is computed in 64 bits.
    EXPECT_EQ(f.ram_bytes, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    const int processors = count_processor_lines("/proc/cpuinfo");
    EXPECT_EQ(f.logical_threads,
              processors > 0 ? processors : static_cast<int>(std::thread::hardware_concurrency()));
    // Zero cores is a valid answer, meaning they could not be counted, as in the fallback test
    // below.
    EXPECT_GE(f.physical_cores, 0);
    EXPECT_LE(f.physical_cores, f.logical_threads);
    EXPECT_FALSE(f.is_apple_silicon);
    EXPECT_NE(f.gpu_kind, GpuKind::Unified);
    if (!std::filesystem::exists("/sys/class/drm")) {
        EXPECT_EQ(f.gpu_kind, GpuKind::None);
        EXPECT_EQ(f.vram_bytes, 0u);
        EXPECT_FALSE(f.has_discrete_gpu);
        EXPECT_FALSE(f.is_intel_arc);
    }
}

unsigned no_threads() {
    return 0;
}
unsigned seven_threads() {
    return 7;
}

TEST(Probe, FallsBackToTheStandardThreadCount) {
    MachineRoot root = machine_at("/nonexistent");
    // With no cpuinfo under this root the thread count comes from this function, while the core
    // count stays 0 and is not derived from the threads.
    root.hardware_threads = seven_threads;
    HwFacts f = probe_machine(root, {}).facts;
    EXPECT_EQ(f.logical_threads, 7);
    EXPECT_EQ(f.physical_cores, 0);

    root.hardware_threads = no_threads;
    f = probe_machine(root, {}).facts;
    EXPECT_EQ(f.logical_threads, 0);
    EXPECT_EQ(f.gpu_kind, GpuKind::None);
}

TEST(Detect, EntryPointsAgreeOnAnUnchangedMachine) {
    const DoredResult r = detect_dored();
    EXPECT_EQ(detect_dored_word(), dored_name(r.dored));
    EXPECT_EQ(classify_dored(detect_hw_facts()).reason, r.reason);
    EXPECT_NE(std::string(dored_name(r.dored)), "Unknown");
}

}  // namespace

namespace {

// The running machine, recorded: each file read once, the links on the way noted where they
// are, and /proc/self kept as the folder it stands for.
TEST(Probe, RecordsThisMachineReadingEachFileOnce) {
    MachineRoot root = linux_machine_root();
    // As under `taskset -c 0`, where the usable view counts its cores from the topology too.
    root.affinity = [] { return std::optional<CpuList>(CpuList{0}); };
    Recording recording;
    root.recording = &recording;
    const Probe probe =
        probe_machine(root, ProbePart::Usable | ProbePart::Inventory | ProbePart::Available);
    EXPECT_EQ(probe.facts.logical_threads, fill_hw_facts_platform().logical_threads);
    for (const auto& [path, record] : recording.paths) {
        EXPECT_LE(record.count(Access::Open), 1u) << path;
        EXPECT_LE(record.count(Access::List), 1u) << path;
        // Index 6 is the first character after "/proc/": /proc/1234/stat fails here, while
        // /proc/cpuinfo and /proc/self/cgroup pass.
        EXPECT_NE(path.rfind("/proc/", 0) == 0 && path.find("/self/") == std::string::npos &&
                      std::isdigit(static_cast<unsigned char>(path[6])),
                  true)
            << path << " is another process's";
    }
    EXPECT_EQ(recording.paths["/proc/cpuinfo"].count(Access::Open), 1u);
    EXPECT_EQ(recording.paths["/proc/self/cgroup"].count(Access::Open), 1u);
    EXPECT_EQ(recording.links.count("/proc/self"), 0u);
    for (const auto& [link, target] : recording.links) {
        EXPECT_EQ(link.rfind("/sys/", 0), 0u) << link << " -> " << target;
    }
}

}  // namespace
