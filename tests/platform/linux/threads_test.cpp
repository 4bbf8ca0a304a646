/*
 * Runs the hardware probe from several threads at once and checks that each result equals one
 * taken beforehand on a single thread. The inputs are fixed: a cpuinfo file, a drm tree and a fake
 * NVML library that takes its device list from the environment. That environment is process-wide,
 * so it is set before the first thread starts and cleared after the last has joined.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/probe.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The reference must still show 16 threads, so that count cannot come from this source.
unsigned no_threads() {
    return 0;
}

bool same_facts(const HwFacts& a, const HwFacts& b) {
    return a.ram_bytes == b.ram_bytes && a.physical_cores == b.physical_cores &&
           a.logical_threads == b.logical_threads && a.gpu_kind == b.gpu_kind &&
           a.vram_bytes == b.vram_bytes && a.has_discrete_gpu == b.has_discrete_gpu &&
           a.is_apple_silicon == b.is_apple_silicon && a.is_intel_arc == b.is_intel_arc;
}

// The fake library reads its device list from the environment on every call.
struct FakeNvmlTotals {
    // Clears the other variables first, so values left by an earlier test cannot change the device
    // list.
    explicit FakeNvmlTotals(const std::string& totals) {
        ::unsetenv("FAKE_NVML_COUNT");
        ::unsetenv("FAKE_NVML_FAIL");
        ::unsetenv("FAKE_NVML_LOG");
        ::setenv("FAKE_NVML_TOTALS", totals.c_str(), 1);
    }
    ~FakeNvmlTotals() { ::unsetenv("FAKE_NVML_TOTALS"); }
};

TEST(ProbeThreads, ConcurrentProbesMatchASingleOne) {
    const std::string cpuinfo =
        std::string(DORED_TEST_DATA) + "/fixtures/cpuinfo/two_packages_x86.txt";
    const std::string drm =
        std::string(DORED_TEST_DATA) + "/fixtures/drm/nvidia-intel-workstation/sys/class/drm";
    const std::string nvml = std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
    const ProbeSources sources{cpuinfo.c_str(), drm.c_str(), nvml.c_str(), no_threads};
    const FakeNvmlTotals fake(std::to_string(24 * kGiB));

    const HwFacts reference = probe_hw_facts(sources);
    // Every source was really read, so agreement below is not agreement on zeros.
    ASSERT_EQ(reference.logical_threads, 16);
    ASSERT_EQ(reference.physical_cores, 8);
    ASSERT_EQ(reference.gpu_kind, GpuKind::Discrete);
    ASSERT_EQ(reference.vram_bytes, 24 * kGiB);

    constexpr int kThreads = 8;
    constexpr int kProbesEach = 25;
    std::vector<std::vector<HwFacts>> results(kThreads);
    std::vector<std::exception_ptr> errors(kThreads);
    // A countdown used as a start gate: it goes from 8 to 0, and each thread spins until the last
    // has arrived.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes only its own slot of the presized vectors, so no lock is needed.
        threads.emplace_back([&, i] {
            // All threads start probing together, so the loads and unloads overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            try {
                for (int n = 0; n < kProbesEach; ++n)
                    results[i].push_back(probe_hw_facts(sources));
            } catch (...) {
                // An exception leaving a thread's function would call std::terminate, so it is
                // kept for the main thread to report.
                errors[i] = std::current_exception();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(errors[i]) << "thread " << i << " threw";
        // A thread that threw is compared with its own size, which passes; the others must hold
        // all 25 results.
        ASSERT_EQ(results[i].size(), errors[i] ? results[i].size() : std::size_t{kProbesEach});
        for (const HwFacts& facts : results[i]) {
            EXPECT_TRUE(same_facts(facts, reference)) << "thread " << i;
        }
    }
}

}  // namespace
