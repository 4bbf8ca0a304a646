#include "platform/linux/stages/probe.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/classify.h"
#include "core/detect.h"

namespace {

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
    EXPECT_EQ(f.ram_bytes, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    const int processors = count_processor_lines("/proc/cpuinfo");
    EXPECT_EQ(f.logical_threads,
              processors > 0 ? processors : static_cast<int>(std::thread::hardware_concurrency()));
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
