#include "platform/linux/nvml.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>

#include "platform/linux/holder.h"

namespace {

// The few vendor types the query needs: a 32-bit status (0 is success), an opaque device
// handle, and the memory record (total, free, used).
using NvmlStatus = std::int32_t;
using NvmlDevice = void*;
struct NvmlMemory {
    std::uint64_t total;
    std::uint64_t free;
    std::uint64_t used;
};

// Zeroed room behind the record, so a library that fills a larger record (a later version
// of it is 40 bytes) writes into this rather than over the stack.
struct NvmlMemorySlot {
    NvmlMemory record;
    std::uint64_t slack[29];
};

// No machine comes near this many devices; an absurd count is cut here instead of looping
// through four billion indexes.
constexpr unsigned int kMaxNvmlDevices = 1024;

// Stands for a vendor call that threw.
constexpr NvmlStatus kVendorThrew = 999;

using InitFn = NvmlStatus (*)();
using ShutdownFn = NvmlStatus (*)();
using GetCountFn = NvmlStatus (*)(unsigned int*);
using GetHandleFn = NvmlStatus (*)(unsigned int, NvmlDevice*);
using GetMemoryFn = NvmlStatus (*)(NvmlDevice, NvmlMemorySlot*);

template <typename Fn>
Fn resolve(void* handle, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// Whatever the library throws counts as that call failing. Thread cancellation is not the
// library's failure and keeps unwinding; libc++ (the release wheel's runtime) cannot name it.
template <typename Fn, typename... Args>
NvmlStatus vendor_call(Fn fn, Args... args) {
    try {
        return fn(args...);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return kVendorThrew;
    }
}

}  // namespace

std::uint64_t nvml_max_memory_total(const char* library) {
    // Every symbol is bound at load time: a library whose dependencies lack a symbol is then
    // refused here, as absent, instead of ending the process at its first call.
    const LibraryHolder lib(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    if (lib.get() == nullptr) return 0;

    const auto init = resolve<InitFn>(lib.get(), "nvmlInit_v2");
    const auto shutdown = resolve<ShutdownFn>(lib.get(), "nvmlShutdown");
    const auto get_count = resolve<GetCountFn>(lib.get(), "nvmlDeviceGetCount_v2");
    const auto get_handle = resolve<GetHandleFn>(lib.get(), "nvmlDeviceGetHandleByIndex_v2");
    const auto get_memory = resolve<GetMemoryFn>(lib.get(), "nvmlDeviceGetMemoryInfo");
    if (!init || !shutdown || !get_count || !get_handle || !get_memory) return 0;

    if (vendor_call(init) != 0) return 0;

    std::uint64_t max_total = 0;
    unsigned int count = 0;
    if (vendor_call(get_count, &count) == 0) {
        count = std::min(count, kMaxNvmlDevices);
        for (unsigned int index = 0; index < count; ++index) {
            NvmlDevice device = nullptr;
            if (vendor_call(get_handle, index, &device) != 0 || device == nullptr) continue;
            NvmlMemorySlot memory{};
            if (vendor_call(get_memory, device, &memory) == 0) {
                max_total = std::max(max_total, memory.record.total);
            }
        }
    }
    vendor_call(shutdown);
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
        candidate.vram_bytes = std::max(candidate.vram_bytes, max_total);
    }
}
