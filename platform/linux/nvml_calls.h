#pragma once

// What every session with the NVIDIA management library shares: its few types, the bounds put
// on its answers, and how a call into it is made.

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

// A 32-bit status (0 is success) and an opaque device handle.
using NvmlStatus = std::int32_t;
using NvmlDevice = void*;

// The memory record (total, free, used), with zeroed room behind it, so a library that fills a
// larger record (a later version of it is 40 bytes) writes into this rather than over the stack.
struct NvmlMemorySlot {
    std::uint64_t total;
    std::uint64_t free;
    std::uint64_t used;
    std::uint64_t slack[29];
};

// No machine comes near this many devices; an absurd count is cut here instead of looping
// through four billion indexes.
constexpr unsigned int kMaxNvmlDevices = 1024;

// Stands for a vendor call that threw.
constexpr NvmlStatus kNvmlVendorThrew = 999;

using NvmlInitFn = NvmlStatus (*)();
using NvmlShutdownFn = NvmlStatus (*)();
using NvmlGetCountFn = NvmlStatus (*)(unsigned int*);
using NvmlGetHandleFn = NvmlStatus (*)(unsigned int, NvmlDevice*);
using NvmlGetMemoryFn = NvmlStatus (*)(NvmlDevice, NvmlMemorySlot*);

// The first of `names` the library has; null when it has none.
template <typename Fn>
Fn nvml_symbol(void* library, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (void* symbol = ::dlsym(library, name)) return reinterpret_cast<Fn>(symbol);
    }
    return nullptr;
}

// Whatever the library throws counts as that call failing. Thread cancellation is not the
// library's failure and keeps unwinding; libc++ (the release wheel's runtime) cannot name it.
template <typename Fn, typename... Args>
NvmlStatus nvml_call(Fn fn, Args... args) {
    try {
        return fn(args...);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return kNvmlVendorThrew;
    }
}

// Hands each device the library lists, up to kMaxNvmlDevices, to `each`; a device whose handle
// cannot be had is skipped.
template <typename Each>
void for_each_nvml_device(NvmlGetCountFn get_count, NvmlGetHandleFn get_handle, Each&& each) {
    unsigned int count = 0;
    if (nvml_call(get_count, &count) != 0) return;
    count = std::min(count, kMaxNvmlDevices);
    for (unsigned int index = 0; index < count; ++index) {
        NvmlDevice device = nullptr;
        if (nvml_call(get_handle, index, &device) != 0 || device == nullptr) continue;
        each(device);
    }
}
