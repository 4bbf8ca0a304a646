#include "platform/linux/nvml.h"

#include <dlfcn.h>

#include <algorithm>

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

using InitFn = NvmlStatus (*)();
using ShutdownFn = NvmlStatus (*)();
using GetCountFn = NvmlStatus (*)(unsigned int*);
using GetHandleFn = NvmlStatus (*)(unsigned int, NvmlDevice*);
using GetMemoryFn = NvmlStatus (*)(NvmlDevice, NvmlMemory*);

struct LibraryHandle {
    void* handle;
    ~LibraryHandle() {
        if (handle != nullptr) ::dlclose(handle);
    }
};

template <typename Fn>
Fn resolve(void* handle, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

std::uint64_t nvml_max_memory_total(const char* library) {
    const LibraryHandle lib{::dlopen(library, RTLD_LAZY)};
    if (lib.handle == nullptr) return 0;

    const auto init = resolve<InitFn>(lib.handle, "nvmlInit_v2");
    const auto shutdown = resolve<ShutdownFn>(lib.handle, "nvmlShutdown");
    const auto get_count = resolve<GetCountFn>(lib.handle, "nvmlDeviceGetCount_v2");
    const auto get_handle = resolve<GetHandleFn>(lib.handle, "nvmlDeviceGetHandleByIndex_v2");
    const auto get_memory = resolve<GetMemoryFn>(lib.handle, "nvmlDeviceGetMemoryInfo");
    if (!init || !shutdown || !get_count || !get_handle || !get_memory) return 0;

    if (init() != 0) return 0;

    std::uint64_t max_total = 0;
    unsigned int count = 0;
    if (get_count(&count) == 0) {
        for (unsigned int index = 0; index < count; ++index) {
            NvmlDevice device = nullptr;
            if (get_handle(index, &device) != 0 || device == nullptr) continue;
            NvmlMemory memory{};
            if (get_memory(device, &memory) == 0) max_total = std::max(max_total, memory.total);
        }
    }
    shutdown();
    return max_total;
}

void apply_nvml_memory(std::vector<GpuCandidate>& candidates, const char* library) {
    const auto is_nvidia = [](const GpuCandidate& c) { return c.vendor_id == kVendorNvidia; };
    if (std::none_of(candidates.begin(), candidates.end(), is_nvidia)) return;

    const std::uint64_t max_total = nvml_max_memory_total(library);
    if (max_total == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (!is_nvidia(candidate)) continue;
        candidate.is_discrete = true;
        candidate.vram_bytes = std::max(candidate.vram_bytes, max_total);
    }
}
