#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "platform/linux/stages/usable.h"
#include "temp_tree.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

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
    explicit FakeNvmlTotals(const std::string& totals) {
        ::unsetenv("FAKE_NVML_COUNT");
        ::unsetenv("FAKE_NVML_FAIL");
        ::unsetenv("FAKE_NVML_LOG");
        ::setenv("FAKE_NVML_TOTALS", totals.c_str(), 1);
    }
    ~FakeNvmlTotals() {
        for (const char* name : {"FAKE_NVML_TOTALS", "FAKE_NVML_BUS_IDS", "FAKE_NVML_NAMES"})
            ::unsetenv(name);
    }
};

// Runs `call` `each` times in each of `threads` threads, all starting together so that the
// library loads and unloads overlap; every thread's results, or what it threw.
template <typename Call>
auto run_together(int threads, int each, Call call) {
    using Result = decltype(call());
    std::vector<std::vector<Result>> results(threads);
    std::vector<std::exception_ptr> errors(threads);
    std::atomic<int> waiting{threads};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            try {
                for (int n = 0; n < each; ++n)
                    results[i].push_back(call());
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    for (std::thread& t : running)
        t.join();
    return std::make_pair(std::move(results), std::move(errors));
}

TEST(ProbeThreads, ConcurrentProbesMatchASingleOne) {
    MachineRoot sources =
        machine_at(std::string(DORED_TEST_DATA) + "/machines/nvidia-intel-workstation");
    sources.nvml.library = std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
    sources.hardware_threads = no_threads;
    const FakeNvmlTotals fake(std::to_string(24 * kGiB));

    const HwFacts reference = probe_machine(sources, {}).facts;
    // Every source was really read, so agreement below is not agreement on zeros.
    ASSERT_EQ(reference.logical_threads, 16);
    ASSERT_EQ(reference.physical_cores, 8);
    ASSERT_EQ(reference.gpu_kind, GpuKind::Discrete);
    ASSERT_EQ(reference.vram_bytes, 24 * kGiB);

    constexpr int kThreads = 8;
    constexpr int kProbesEach = 25;
    const auto [results, errors] =
        run_together(kThreads, kProbesEach, [&] { return probe_machine(sources, {}).facts; });
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(errors[i]) << "thread " << i << " threw";
        ASSERT_EQ(results[i].size(), errors[i] ? results[i].size() : std::size_t{kProbesEach});
        for (const HwFacts& facts : results[i]) {
            EXPECT_TRUE(same_facts(facts, reference)) << "thread " << i;
        }
    }
}

std::optional<CpuList> two_cpus() {
    return CpuList{0, 1};
}

// What the command's probe gives for one answer (the package's detect_with_inventory): the
// machine, the usable view of this process, both classifications, the inventory's GPUs and the
// memory free now.
struct Detection {
    HwFacts facts;
    DoredResult result;
    UsableFacts usable;
    DoredResult usable_result;
    std::vector<std::string> inventory;  // each GPU's slot and product name
    std::vector<std::string> available;  // RAM for the process, then each GPU's slot and free
};

bool same_detection(const Detection& a, const Detection& b) {
    return same_facts(a.facts, b.facts) && a.result.dored == b.result.dored &&
           a.result.reason == b.result.reason && same_facts(a.usable.facts, b.usable.facts) &&
           usable_limit_names(a.usable) == usable_limit_names(b.usable) &&
           a.usable_result.dored == b.usable_result.dored &&
           a.usable_result.reason == b.usable_result.reason && a.inventory == b.inventory &&
           a.available == b.available;
}

TEST(ProbeThreads, ConcurrentDetectionsWithTheUsableViewMatchASingleOne) {
    // The NVIDIA machine (cards, bus, cpuinfo) with another machine's cgroup tree for its limits.
    const std::string data = DORED_TEST_DATA;
    const TempTree tree;
    for (const char* part : {"proc/cpuinfo", "sys/class", "sys/devices", "sys/bus"})
        tree.link(part, data + "/machines/nvidia-domain/" + part);
    for (const char* part : {"proc/self", "proc/meminfo", "sys/fs"})
        tree.link(part, data + "/machines/v2-nested/" + part);
    MachineRoot root = machine_at(tree.root().string());
    root.nvml.library = std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
    root.hardware_threads = no_threads;
    root.affinity = two_cpus;
    root.pci_ids_paths = {data + "/machines/pci.ids"};
    const FakeNvmlTotals fake(std::to_string(24 * kGiB) + "," + std::to_string(8 * kGiB));
    ::setenv("FAKE_NVML_BUS_IDS", "00000001:65:00.0,00000001:66:00.0", 1);
    ::setenv("FAKE_NVML_NAMES", "NVIDIA A|NVIDIA B", 1);

    const auto detect = [&] {
        Detection d;
        const Probe probe = probe_machine(
            root, ProbeAsk(ProbePart::Usable) | ProbePart::Inventory | ProbePart::Available);
        d.facts = probe.facts;
        d.result = classify_dored(d.facts);
        d.usable = *probe.usable;
        d.usable_result = classify_dored(d.usable.facts);
        for (const GpuEntry& gpu : probe.inventory->gpus)
            d.inventory.push_back(gpu.pci.slot + " " + gpu.product_name);
        d.available.push_back(std::to_string(probe.available->process_bytes.value_or(0)));
        for (const GpuMemoryUse& gpu : probe.available->gpus)
            d.available.push_back(gpu.slot + " " + std::to_string(gpu.free_bytes.value_or(0)));
        return d;
    };
    const Detection reference = detect();
    // Every source was really read: a GPU from the fake library, limits from the cgroup tree,
    // the library's names in the inventory.
    ASSERT_EQ(reference.facts.vram_bytes, 24 * kGiB);
    ASSERT_EQ(reference.usable.facts.logical_threads, 2);
    ASSERT_FALSE(usable_limit_names(reference.usable).empty());
    ASSERT_EQ(reference.inventory,
              (std::vector<std::string>{"0001:65:00.0 NVIDIA A", "0001:66:00.0 NVIDIA B"}));
    // The tightest cgroup headroom, and the library's free bytes by slot.
    ASSERT_EQ(reference.available,
              (std::vector<std::string>{std::to_string(512 * kMiB),
                                        "0001:65:00.0 " + std::to_string(18 * kGiB),
                                        "0001:66:00.0 " + std::to_string(6 * kGiB)}));

    constexpr int kThreads = 8;
    constexpr int kDetectionsEach = 20;
    const auto [results, errors] = run_together(kThreads, kDetectionsEach, detect);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(errors[i]) << "thread " << i << " threw";
        for (const Detection& d : results[i]) {
            EXPECT_TRUE(same_detection(d, reference)) << "thread " << i;
        }
    }
}

}  // namespace
