#include "platform/linux/probe.h"

#include <thread>

#include "platform/linux/cpuinfo.h"
#include "platform/linux/gpu.h"
#include "platform/linux/memory.h"
#include "platform/linux/nvml.h"

namespace {

unsigned standard_hardware_threads() {
    return std::thread::hardware_concurrency();
}

}  // namespace

ProbeSources linux_probe_sources() noexcept {
    return ProbeSources{"/proc/cpuinfo", "/sys/class/drm", kNvmlLibrary, standard_hardware_threads};
}

HwFacts probe_memory_and_cpu(const ProbeSources& sources) {
    HwFacts facts{};
    facts.ram_bytes = read_ram_bytes();

    // A fallback of 0 defers the standard library's count to the guard below, where it is
    // asked at most once.
    const CpuCounts cpu = read_cpuinfo_file(sources.cpuinfo_path, 0);
    facts.physical_cores = cpu.physical_cores;
    facts.logical_threads = cpu.logical_threads;
    if (facts.logical_threads < 1) {
        facts.logical_threads = static_cast<std::int32_t>(sources.hardware_threads());
    }
    return facts;
}

HwFacts probe_hw_facts(const ProbeSources& sources) {
    HwFacts facts = probe_memory_and_cpu(sources);
    std::vector<GpuCandidate> candidates = scan_drm_gpus(sources.drm_root);
    apply_nvml_memory(candidates, sources.nvml_library);
    select_gpu(candidates, facts);
    return facts;
}

HwFacts fill_hw_facts_platform() {
    return probe_hw_facts(linux_probe_sources());
}
