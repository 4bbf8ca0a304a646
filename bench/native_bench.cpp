#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench/floor.h"
#include "bench/synthetic_cpuinfo.h"
#include "bench/synthetic_topology.h"
#include "core/classify.h"
#include "core/detect.h"
#include "core/hw_facts.h"
#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpu_isa.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/topology.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "platform/linux/stages/usable.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// "/" with no source but its files, as the tests read a file at its own path.
const MachineRoot& host_root() {
    static const MachineRoot root;
    return root;
}

// The pass as the classification's probe asks it: the counts alone.
void BM_ParseCpuinfo(benchmark::State& state) {
    const std::string text = synthetic_x86_cpuinfo(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CpuCounts counts = parse_cpuinfo_text(text, {}).counts;
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["ns_per_KiB"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(text.size()) / 1024.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ParseCpuinfo)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

// The same text fed one page at a time, so many lines straddle two pieces and go through the
// carried-over state.
void BM_ParseCpuinfoInPages(benchmark::State& state) {
    const std::string text = synthetic_x86_cpuinfo(static_cast<int>(state.range(0)));
    constexpr std::size_t kPage = 4096;
    for (auto _ : state) {
        CpuCounts counts = parse_cpuinfo_text(text, {}, kPage).counts;
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseCpuinfoInPages)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

// The pass as the command's probe asks it: the counts, the places and the names from the same
// bytes, whole (0) and in pages (1).
void BM_ParseCpuinfoEverything(benchmark::State& state) {
    const std::string text = synthetic_x86_cpuinfo(static_cast<int>(state.range(0)));
    const std::size_t piece = state.range(1) != 0 ? 4096 : text.size();
    for (auto _ : state) {
        CpuinfoReading reading =
            parse_cpuinfo_text(text, CpuinfoPart::Places | CpuinfoPart::Names, piece);
        benchmark::DoNotOptimize(reading);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.SetLabel(state.range(1) != 0 ? "in pages" : "whole");
}
BENCHMARK(BM_ParseCpuinfoEverything)
    ->Args({8, 0})
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->UseRealTime();

// The pass with the names (the inventory's CPU model names) over N processor blocks that each
// name a core of their own, or all the same one: a hostile text must cost no more per block
// than a machine's.
void BM_CpuinfoNames(benchmark::State& state) {
    const auto blocks = static_cast<int>(state.range(0));
    const bool distinct = state.range(1) != 0;
    std::string text;
    for (int i = 0; i < blocks; ++i) {
        text += "processor\t: " + std::to_string(i) +
                "\nvendor_id\t: GenuineIntel\nmodel name\t: Synthetic CPU model " +
                std::to_string(distinct ? i : 0) + " @ 2.00GHz\n\n";
    }
    std::size_t names = 0;
    for (auto _ : state) {
        CpuinfoNames scan = parse_cpuinfo_text(text, CpuinfoPart::Names).names;
        names = scan.names.size();
        benchmark::DoNotOptimize(scan);
    }
    state.SetLabel(std::string(distinct ? "distinct names" : "one name") + ", " +
                   std::to_string(names) + " kept");
}
BENCHMARK(BM_CpuinfoNames)
    ->Args({20000, 1})
    ->Args({80000, 1})
    ->Args({80000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pass with the names over synthetic x86 texts of N processors, each block with a server part's
// flags line: every CPU lists the same line (kinds 1), two kinds of core alternate (2), or eight
// cycle, more than the scan keeps lines of (8). Then the extensions every CPU lists and their
// x86-64 level. A repeated line must cost no more than its comparison.
void BM_CpuFlagScan(benchmark::State& state) {
    const auto processors = static_cast<int>(state.range(0));
    const auto kinds = static_cast<int>(state.range(1));
    const std::string plain = synthetic_x86_cpuinfo(processors);
    std::string text;
    int block = 0;
    for (std::size_t at = 0;;) {
        const std::size_t flags = plain.find("flags\t\t: ", at);
        if (flags == std::string::npos) {
            text.append(plain, at);
            break;
        }
        const std::size_t value = flags + 9;
        text.append(plain, at, value - at);
        if (kinds > 1) text += "kind" + std::to_string(block++ % kinds) + " ";
        at = value;
    }
    std::size_t extensions = 0;
    std::int32_t level = 0;
    for (auto _ : state) {
        const std::vector<std::string> words =
            parse_cpuinfo_text(text, CpuinfoPart::Names).names.extensions;
        extensions = words.size();
        level = x86_64_level(words);
        benchmark::DoNotOptimize(level);
    }
    state.SetLabel(std::to_string(kinds) + (kinds == 1 ? " kind, " : " kinds, ") +
                   std::to_string(extensions) + " extensions, x86-64-v" + std::to_string(level));
}
BENCHMARK(BM_CpuFlagScan)
    ->Args({8, 1})
    ->Args({256, 1})
    ->Args({256, 2})
    ->Args({256, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Owns a file under the temporary folder for as long as the benchmark runs.
struct TempFile {
    std::string path;
    TempFile() = default;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

bool write_temp_file(const std::string& text, TempFile& file) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dored-bench-cpuinfo-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    file.path = pattern;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
    return done == text.size();
}

void BM_ReadCpuinfoFile(benchmark::State& state) {
    const std::string text = synthetic_x86_cpuinfo(static_cast<int>(state.range(0)));
    TempFile file;
    if (!write_temp_file(text, file)) {
        state.SkipWithError("cannot write a temporary file");
        return;
    }
    for (auto _ : state) {
        CpuCounts counts = read_cpuinfo_pass(host_root(), {}, file.path).counts;
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadCpuinfoFile)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

// The machine's own text, which the kernel regenerates on every read.
void BM_ReadProcCpuinfo(benchmark::State& state) {
    for (auto _ : state) {
        CpuCounts counts = read_cpuinfo_pass(host_root(), {}).counts;
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_ReadProcCpuinfo)->UseRealTime();

HwFacts facts_for(int which) {
    HwFacts f;
    f.physical_cores = 8;
    f.logical_threads = 16;
    switch (which) {
        case 0:  // below the RAM gate: the early return
            f.ram_bytes = 4 * kGiB;
            break;
        case 1:  // laptop with an integrated GPU, RAM-capped
            f.ram_bytes = 16 * kGiB;
            f.gpu_kind = GpuKind::Integrated;
            break;
        case 2:  // desktop with a 24 GiB discrete card
            f.ram_bytes = 64 * kGiB;
            f.gpu_kind = GpuKind::Discrete;
            f.has_discrete_gpu = true;
            f.vram_bytes = 24 * kGiB;
            break;
        case 3:  // Arc-class iGPU on a small CPU: the longest reason
            f.ram_bytes = 16 * kGiB;
            f.physical_cores = 4;
            f.logical_threads = 8;
            f.gpu_kind = GpuKind::Integrated;
            f.is_intel_arc = true;
            break;
        default:  // unified memory
            f.ram_bytes = 32 * kGiB;
            f.gpu_kind = GpuKind::Unified;
            f.is_apple_silicon = true;
            break;
    }
    return f;
}

void BM_ClassifyDored(benchmark::State& state) {
    const HwFacts facts = facts_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        DoredResult result = classify_dored(facts);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(classify_dored(facts).reason);
}
BENCHMARK(BM_ClassifyDored)->DenseRange(0, 4)->UseRealTime();

void BM_FillHwFactsPlatform(benchmark::State& state) {
    for (auto _ : state) {
        HwFacts facts = fill_hw_facts_platform();
        benchmark::DoNotOptimize(facts);
    }
}
BENCHMARK(BM_FillHwFactsPlatform)->UseRealTime();

void BM_DetectDored(benchmark::State& state) {
    for (auto _ : state) {
        DoredResult result = detect_dored();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DetectDored)->UseRealTime();

// What this process may use, on top of a machine probe (and its cpuinfo places) made once: the
// usable stage of probe_machine alone, held against BM_FillHwFactsPlatform.
void BM_FillUsableFactsPlatform(benchmark::State& state) {
    const HwFacts machine = fill_hw_facts_platform();
    const std::vector<CpuPlace> places = read_cpuinfo_pass(host_root(), CpuinfoPart::Places).places;
    const MachineRoot root = linux_machine_root();
    // The cgroup limits and a fresh topology each time, as one probe reads them.
    const auto usable_once = [&] {
        CpuTopology topology;
        return probe_usable_facts(machine, places, root, topology, read_cgroup_limits(root));
    };
    for (auto _ : state) {
        UsableFacts usable = usable_once();
        benchmark::DoNotOptimize(usable);
    }
    state.SetLabel("limits: " + std::to_string(usable_limit_names(usable_once()).size()));
}
BENCHMARK(BM_FillUsableFactsPlatform)->UseRealTime();

// Its parts, to see where the time goes.
void BM_UsablePart(benchmark::State& state) {
    const int part = static_cast<int>(state.range(0));
    const CpuList cpus = read_affinity_cpus().value_or(CpuList{});
    const MachineRoot root = linux_machine_root();
    for (auto _ : state) {
        switch (part) {
            case 0: {
                auto mask = read_affinity_cpus();
                benchmark::DoNotOptimize(mask);
                break;
            }
            case 1: {
                CpuTopology topology;  // empty, as each probe starts: no answer kept
                auto cores = count_topology_cores(root, topology, cpus);
                benchmark::DoNotOptimize(cores);
                break;
            }
            default: {
                CgroupLimits limits = read_cgroup_limits(root);
                benchmark::DoNotOptimize(limits);
                break;
            }
        }
    }
    state.SetLabel(part == 0 ? "affinity" : part == 1 ? "topology" : "cgroup limits");
}
BENCHMARK(BM_UsablePart)->DenseRange(0, 2)->UseRealTime();

// The machine and the usable view from one probe, as the package's detect() makes it.
void BM_MachineAndUsable(benchmark::State& state) {
    for (auto _ : state) {
        Probe probe = probe_machine(linux_machine_root(), ProbeAsk(ProbePart::Usable));
        benchmark::DoNotOptimize(probe);
    }
}
BENCHMARK(BM_MachineAndUsable)->UseRealTime();

// The command's probe: the machine, the usable view and the inventory (the system's PCI ids
// database included).
void BM_ProbeWithInventory(benchmark::State& state) {
    for (auto _ : state) {
        Probe probe =
            probe_machine(linux_machine_root(), ProbeAsk(ProbePart::Usable) | ProbePart::Inventory);
        benchmark::DoNotOptimize(probe);
    }
}
BENCHMARK(BM_ProbeWithInventory)->UseRealTime();

// Owns a folder under the temporary folder for as long as the benchmark runs.
struct TempDir {
    std::string path;
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

std::optional<CpuList> affinity_unknown() {
    return std::nullopt;
}

// The usable probe over a synthetic machine of N CPUs, all allowed (the online list stands in
// for the mask): the topology walk is the part that grows with the CPUs.
void BM_UsableSyntheticTopology(benchmark::State& state) {
    const int cpus = static_cast<int>(state.range(0));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dored-bench-topology-XXXXXX";
    TempDir dir;
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    dir.path = pattern;
    if (!write_synthetic_topology(dir.path + "/sys", cpus)) {
        state.SkipWithError("cannot write the synthetic topology");
        return;
    }
    HwFacts machine;
    machine.ram_bytes = 64 * kGiB;
    machine.logical_threads = cpus;
    // No proc tree: no cgroup files, so the figure is the topology walk alone.
    MachineRoot root = machine_at(dir.path);
    root.affinity = affinity_unknown;
    const CgroupLimits no_limits;
    const auto usable_once = [&] {
        CpuTopology topology;
        return probe_usable_facts(machine, {}, root, topology, no_limits);
    };
    if (usable_once().facts.physical_cores != std::max(1, cpus / 2)) {
        state.SkipWithError("the synthetic tree gave a wrong core count");
        return;
    }
    for (auto _ : state) {
        UsableFacts usable = usable_once();
        benchmark::DoNotOptimize(usable);
    }
    state.counters["ns_per_cpu"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * cpus,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UsableSyntheticTopology)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();

// The floor that BM_DetectDored is held against, without any interpreter in between.
void BM_FloorProbe(benchmark::State& state) {
    for (auto _ : state) {
        int bytes = floor_probe();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_FloorProbe)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
