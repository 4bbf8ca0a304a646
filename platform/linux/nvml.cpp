/*
 * Finds the largest memory total among the NVIDIA library's devices and raises the NVIDIA
 * candidates to it. The one-step path first checks that such a candidate exists, then runs a whole
 * session from load to shutdown and hands the total on; a caller that already holds a total enters
 * at the last step. A total of zero means no answer and leaves the candidates untouched.
 */
#include "platform/linux/nvml.h"

#include <algorithm>

#include "platform/linux/holder.h"
#include "platform/linux/nvml_calls.h"

std::uint64_t nvml_max_memory_total(const char* library) {
    // Every symbol is bound at load time: a library whose dependencies lack a symbol is then
    // refused here, as absent, instead of ending the process at its first call.
    const LibraryHolder lib(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    if (lib.get() == nullptr) return 0;

    const auto init = nvml_symbol<NvmlInitFn>(lib.get(), {"nvmlInit_v2"});
    const auto shutdown = nvml_symbol<NvmlShutdownFn>(lib.get(), {"nvmlShutdown"});
    const auto get_count = nvml_symbol<NvmlGetCountFn>(lib.get(), {"nvmlDeviceGetCount_v2"});
    const auto get_handle =
        nvml_symbol<NvmlGetHandleFn>(lib.get(), {"nvmlDeviceGetHandleByIndex_v2"});
    const auto get_memory = nvml_symbol<NvmlGetMemoryFn>(lib.get(), {"nvmlDeviceGetMemoryInfo"});
    // Checked before init, so a library lacking any of these five is left with no session to shut
    // down.
    if (!init || !shutdown || !get_count || !get_handle || !get_memory) return 0;

    if (nvml_call(init) != 0) return 0;

    std::uint64_t max_total = 0;
    for_each_nvml_device(get_count, get_handle, [&](NvmlDevice device) {
        NvmlMemorySlot memory{};
        if (nvml_call(get_memory, device, &memory) == 0) {
            max_total = std::max(max_total, memory.total);
        }
    });
    nvml_call(shutdown);
    return max_total;
}

void apply_nvml_memory(std::vector<GpuCandidate>& candidates, const char* library) {
    const auto is_nvidia = [](const GpuCandidate& c) { return c.vendor_id == kVendorNvidia; };
    if (std::none_of(candidates.begin(), candidates.end(), is_nvidia)) return;

    apply_nvml_total(candidates, nvml_max_memory_total(library));
}

void apply_nvml_total(std::vector<GpuCandidate>& candidates, std::uint64_t max_total) noexcept {
    const auto is_nvidia = [](const GpuCandidate& c) { return c.vendor_id == kVendorNvidia; };
    if (max_total == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (!is_nvidia(candidate)) continue;
        candidate.is_discrete = true;
        // The total is not matched to a particular card: with devices of 8 and 24 GiB, both NVIDIA
        // candidates end up with at least 24 GiB.
        candidate.vram_bytes = std::max(candidate.vram_bytes, max_total);
    }
}
