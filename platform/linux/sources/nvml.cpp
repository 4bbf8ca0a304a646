#include "platform/linux/sources/nvml.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/linux/seam/holder.h"
#include "platform/linux/seam/text.h"

namespace {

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

// The library's PCI record: the legacy 16-byte bus id, four numbers, then (from version 2 on)
// the 32-byte bus id with the full domain. Slack behind it takes a larger record.
struct NvmlPciInfo {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[32];
    unsigned char slack[256];
};

// No machine comes near this many devices; an absurd count is cut here instead of looping
// through four billion indexes.
constexpr unsigned int kMaxNvmlDevices = 1024;

// Stands for a vendor call that threw.
constexpr NvmlStatus kNvmlVendorThrew = 999;

// The library's own buffer sizes are 96 for a name and 80 for the driver version; the buffer
// leaves room past them, and the text is cut at the size passed anyway.
constexpr unsigned int kNameBuffer = 96;
constexpr unsigned int kVersionBuffer = 80;
constexpr std::size_t kSlack = 64;

using InitFn = NvmlStatus (*)();
using ShutdownFn = NvmlStatus (*)();
using GetCountFn = NvmlStatus (*)(unsigned int*);
using GetHandleFn = NvmlStatus (*)(unsigned int, NvmlDevice*);
using GetMemoryFn = NvmlStatus (*)(NvmlDevice, NvmlMemorySlot*);
using GetPciFn = NvmlStatus (*)(NvmlDevice, NvmlPciInfo*);
using GetNameFn = NvmlStatus (*)(NvmlDevice, char*, unsigned int);
using GetVersionFn = NvmlStatus (*)(char*, unsigned int);
using GetCapabilityFn = NvmlStatus (*)(NvmlDevice, int*, int*);
using GetCudaVersionFn = NvmlStatus (*)(int*);

template <typename Fn>
Fn symbol(void* library, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

// Whatever the library throws counts as that call failing. Thread cancellation is not the
// library's failure and keeps unwinding; libc++ (the release wheel's runtime) cannot name it.
template <typename Fn, typename... Args>
NvmlStatus call(Fn fn, Args... args) {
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

// A text buffer the library fills: zeroed, larger than the size passed, read only up to it.
template <typename Call>
std::string ask_text(unsigned int size, Call ask) {
    char buffer[kNameBuffer + kVersionBuffer + kSlack] = {};
    if (ask(buffer, size) != 0) return {};
    return clean_text(std::string_view(buffer, size), size);
}

// The entry points one session calls; null where the library lacks one or it was not asked.
struct Entries {
    InitFn init = nullptr;
    ShutdownFn shutdown = nullptr;
    GetCountFn get_count = nullptr;
    GetHandleFn get_handle = nullptr;
    GetMemoryFn get_memory = nullptr;
    bool memory_use = false;  // keep the free and used bytes beside the total
    GetPciFn get_pci = nullptr;
    bool legacy_pci = false;  // the first record, which ends before the full-width bus id
    GetNameFn get_name = nullptr;
    GetVersionFn get_version = nullptr;
    GetCapabilityFn get_capability = nullptr;
    GetCudaVersionFn get_cuda_version = nullptr;
};

// Asks every device what the session resolved entry points for, in index order, into `report`.
void ask_each_device(const Entries& lib, NvmlReport& report) {
    unsigned int count = 0;
    if (call(lib.get_count, &count) != 0) return;
    count = std::min(count, kMaxNvmlDevices);
    for (unsigned int index = 0; index < count; ++index) {
        // A device whose handle cannot be had is skipped; the loop goes on.
        NvmlDevice device = nullptr;
        if (call(lib.get_handle, index, &device) != 0 || device == nullptr) continue;
        NvmlGpu gpu;
        if (lib.get_pci != nullptr) {
            NvmlPciInfo pci{};
            if (call(lib.get_pci, device, &pci) == 0) {
                // The version-1 record has only the legacy field, with a 4-digit domain.
                gpu.bus_id = !lib.legacy_pci && pci.bus_id[0] != '\0'
                                 ? clean_text(std::string_view(pci.bus_id, 32), 32)
                                 : clean_text(std::string_view(pci.bus_id_legacy, 16), 16);
            }
        }
        if (lib.get_name != nullptr) {
            gpu.name = ask_text(kNameBuffer, [&](char* buffer, unsigned int size) {
                return call(lib.get_name, device, buffer, size);
            });
        }
        if (lib.get_memory != nullptr) {
            NvmlMemorySlot memory{};
            if (call(lib.get_memory, device, &memory) == 0) {
                gpu.memory_total = memory.total;
                gpu.memory_answered = true;
                if (lib.memory_use) {
                    gpu.memory_free = memory.free;
                    gpu.memory_used = memory.used;
                }
            }
        }
        if (lib.get_capability != nullptr) {
            int major = 0;
            int minor = 0;
            if (call(lib.get_capability, device, &major, &minor) == 0) {
                gpu.compute_capability = compute_capability_text(major, minor);
            }
        }
        report.gpus.push_back(std::move(gpu));
    }
}

// Asks the system and every device what the session resolved entry points for, into `report`;
// runs between a successful init and the shutdown.
void ask_session(const Entries& lib, NvmlReport& report) {
    if (lib.get_version != nullptr) {
        report.driver_version = ask_text(kVersionBuffer, [&](char* buffer, unsigned int size) {
            return call(lib.get_version, buffer, size);
        });
    }
    ask_each_device(lib, report);
    if (lib.get_cuda_version != nullptr) {
        int version = 0;
        if (call(lib.get_cuda_version, &version) == 0) {
            report.cuda_driver_version = cuda_version_text(version);
        }
    }
}

}  // namespace

NvmlReport nvml_session(const char* library, NvmlAsk ask) {
    NvmlReport report;
    // Every symbol is bound at load time: a library whose dependencies lack a symbol is then
    // refused here, as absent, instead of ending the process at its first call.
    const LibraryHolder held(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    void* const handle = held.get();
    if (handle == nullptr) return report;

    // The classification's five, in this order, all resolved before any is tested.
    Entries lib;
    lib.init = symbol<InitFn>(handle, "nvmlInit_v2");
    lib.shutdown = symbol<ShutdownFn>(handle, "nvmlShutdown");
    lib.get_count = symbol<GetCountFn>(handle, "nvmlDeviceGetCount_v2");
    lib.get_handle = symbol<GetHandleFn>(handle, "nvmlDeviceGetHandleByIndex_v2");
    lib.get_memory = symbol<GetMemoryFn>(handle, "nvmlDeviceGetMemoryInfo");
    report.classification_can_ask = lib.init != nullptr && lib.shutdown != nullptr &&
                                    lib.get_count != nullptr && lib.get_handle != nullptr &&
                                    lib.get_memory != nullptr;
    lib.memory_use = ask.memory_use;
    if (ask.identity || ask.targets || ask.memory_use) {
        // The inventory and the snapshot also take an older library's first names; the
        // inventory needs no memory query.
        if (lib.init == nullptr) lib.init = symbol<InitFn>(handle, "nvmlInit");
        if (lib.get_count == nullptr)
            lib.get_count = symbol<GetCountFn>(handle, "nvmlDeviceGetCount");
        if (lib.get_handle == nullptr) {
            lib.get_handle = symbol<GetHandleFn>(handle, "nvmlDeviceGetHandleByIndex");
        }
    } else if (!report.classification_can_ask) {
        return report;  // all five or no call at all
    }
    if (ask.identity || ask.memory_use) {
        lib.get_pci = symbol<GetPciFn>(handle, "nvmlDeviceGetPciInfo_v3");
        if (lib.get_pci == nullptr)
            lib.get_pci = symbol<GetPciFn>(handle, "nvmlDeviceGetPciInfo_v2");
        if (lib.get_pci == nullptr) {
            lib.get_pci = symbol<GetPciFn>(handle, "nvmlDeviceGetPciInfo");
            lib.legacy_pci = true;
        }
    }
    if (ask.identity) {
        lib.get_name = symbol<GetNameFn>(handle, "nvmlDeviceGetName");
        lib.get_version = symbol<GetVersionFn>(handle, "nvmlSystemGetDriverVersion");
    }
    if (ask.targets) {
        lib.get_capability = symbol<GetCapabilityFn>(handle, "nvmlDeviceGetCudaComputeCapability");
        lib.get_cuda_version =
            symbol<GetCudaVersionFn>(handle, "nvmlSystemGetCudaDriverVersion_v2");
        if (lib.get_cuda_version == nullptr) {
            lib.get_cuda_version =
                symbol<GetCudaVersionFn>(handle, "nvmlSystemGetCudaDriverVersion");
        }
    }
    if (lib.init == nullptr || lib.shutdown == nullptr || lib.get_count == nullptr ||
        lib.get_handle == nullptr) {
        return report;
    }

    // A failed init is not followed by a shutdown; after a successful one every path shuts down
    // exactly once, before the holder unloads the library.
    if (call(lib.init) != 0) return report;
    report.answered = true;
    try {
        ask_session(lib, report);
    } catch (...) {
        // A failed allocation here still ends the session it began.
        call(lib.shutdown);
        throw;
    }
    call(lib.shutdown);
    return report;
}

std::uint64_t nvml_max_total(const NvmlReport& report) noexcept {
    std::uint64_t max_total = 0;
    if (!report.classification_can_ask) return 0;
    for (const NvmlGpu& gpu : report.gpus) {
        if (gpu.memory_answered) max_total = std::max(max_total, gpu.memory_total);
    }
    return max_total;
}

std::string compute_capability_text(int major, int minor) {
    if (major < 1 || major > 99 || minor < 0 || minor > 9) return {};
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string cuda_version_text(int version) {
    if (version < 1000 || version > 99990 || version % 10 != 0) return {};
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}
