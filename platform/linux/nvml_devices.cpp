#include "platform/linux/nvml_devices.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/linux/text.h"

namespace {

using NvmlStatus = std::int32_t;
using NvmlDevice = void*;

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

struct NvmlMemorySlot {
    std::uint64_t total;
    std::uint64_t free;
    std::uint64_t used;
    std::uint64_t slack[29];
};

constexpr unsigned int kMaxDevices = 1024;
// The library's own buffer sizes are 96 for a name and 80 for the driver version; these leave
// room past them, and the text is cut at the size passed anyway.
constexpr unsigned int kNameBuffer = 96;
constexpr unsigned int kVersionBuffer = 80;
constexpr std::size_t kSlack = 64;
constexpr NvmlStatus kVendorThrew = 999;

using InitFn = NvmlStatus (*)();
using ShutdownFn = NvmlStatus (*)();
using GetCountFn = NvmlStatus (*)(unsigned int*);
using GetHandleFn = NvmlStatus (*)(unsigned int, NvmlDevice*);
using GetPciFn = NvmlStatus (*)(NvmlDevice, NvmlPciInfo*);
using GetNameFn = NvmlStatus (*)(NvmlDevice, char*, unsigned int);
using GetMemoryFn = NvmlStatus (*)(NvmlDevice, NvmlMemorySlot*);
using GetVersionFn = NvmlStatus (*)(char*, unsigned int);

struct LibraryHandle {
    void* handle;
    explicit LibraryHandle(void* h) noexcept : handle(h) {}
    ~LibraryHandle() {
        if (handle != nullptr) ::dlclose(handle);
    }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;
};

// The first of `names` the library has.
template <typename Fn>
Fn resolve_first(void* handle, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (void* symbol = ::dlsym(handle, name)) return reinterpret_cast<Fn>(symbol);
    }
    return nullptr;
}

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

// A text buffer the library fills: zeroed, larger than the size passed, read only up to it.
template <typename Call>
std::string ask_text(unsigned int size, Call call) {
    char buffer[kNameBuffer + kVersionBuffer + kSlack] = {};
    if (call(buffer, size) != 0) return {};
    return clean_text(std::string_view(buffer, size), size);
}

// domain, bus, device, function of "DDDD:BB:DD.F" with a domain of any width.
std::optional<std::uint64_t> slot_key(std::string_view text) {
    std::uint64_t parts[4] = {0, 0, 0, 0};
    std::size_t part = 0, digits = 0;
    const char separators[3] = {':', ':', '.'};
    for (char c : text) {
        if (part < 3 && c == separators[part]) {
            if (digits == 0) return std::nullopt;
            ++part;
            digits = 0;
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (++digits > 8) return std::nullopt;
        parts[part] = parts[part] * 16 + static_cast<std::uint64_t>(digit);
    }
    if (part != 3 || digits == 0 || parts[1] > 0xff || parts[2] > 0x1f || parts[3] > 7) {
        return std::nullopt;
    }
    return parts[0] << 16 | parts[1] << 8 | parts[2] << 3 | parts[3];
}

}  // namespace

bool same_pci_slot(const std::string& nvml_bus_id, const std::string& sysfs_slot) noexcept {
    const auto a = slot_key(nvml_bus_id);
    const auto b = slot_key(sysfs_slot);
    return a && b && *a == *b;
}

NvmlReport read_nvml_devices(const char* library) {
    NvmlReport report;
    const LibraryHandle lib(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    if (lib.handle == nullptr) return report;

    const auto init = resolve_first<InitFn>(lib.handle, {"nvmlInit_v2", "nvmlInit"});
    const auto shutdown = resolve_first<ShutdownFn>(lib.handle, {"nvmlShutdown"});
    const auto get_count =
        resolve_first<GetCountFn>(lib.handle, {"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
    const auto get_handle = resolve_first<GetHandleFn>(
        lib.handle, {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"});
    auto get_pci =
        resolve_first<GetPciFn>(lib.handle, {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2"});
    // The oldest record ends before the full-width bus id.
    const bool legacy_pci = get_pci == nullptr;
    if (legacy_pci) get_pci = resolve_first<GetPciFn>(lib.handle, {"nvmlDeviceGetPciInfo"});
    const auto get_name = resolve_first<GetNameFn>(lib.handle, {"nvmlDeviceGetName"});
    const auto get_memory = resolve_first<GetMemoryFn>(lib.handle, {"nvmlDeviceGetMemoryInfo"});
    const auto get_version =
        resolve_first<GetVersionFn>(lib.handle, {"nvmlSystemGetDriverVersion"});
    if (!init || !shutdown || !get_count || !get_handle) return report;
    // The classification asks only through these names; without one of them it learns nothing.
    report.classification_can_ask =
        ::dlsym(lib.handle, "nvmlInit_v2") && ::dlsym(lib.handle, "nvmlDeviceGetCount_v2") &&
        ::dlsym(lib.handle, "nvmlDeviceGetHandleByIndex_v2") && get_memory;
    if (vendor_call(init) != 0) return report;
    report.answered = true;

    if (get_version) {
        report.driver_version = ask_text(kVersionBuffer, [&](char* buffer, unsigned int size) {
            return vendor_call(get_version, buffer, size);
        });
    }
    unsigned int count = 0;
    if (vendor_call(get_count, &count) == 0) {
        count = std::min(count, kMaxDevices);
        for (unsigned int index = 0; index < count; ++index) {
            NvmlDevice device = nullptr;
            if (vendor_call(get_handle, index, &device) != 0 || device == nullptr) continue;
            NvmlGpu gpu;
            if (get_pci) {
                NvmlPciInfo pci{};
                if (vendor_call(get_pci, device, &pci) == 0) {
                    // The version-1 record has only the legacy field, with a 4-digit domain.
                    gpu.bus_id = !legacy_pci && pci.bus_id[0] != '\0'
                                     ? clean_text(std::string_view(pci.bus_id, 32), 32)
                                     : clean_text(std::string_view(pci.bus_id_legacy, 16), 16);
                }
            }
            if (get_name) {
                gpu.name = ask_text(kNameBuffer, [&](char* buffer, unsigned int size) {
                    return vendor_call(get_name, device, buffer, size);
                });
            }
            if (get_memory) {
                NvmlMemorySlot memory{};
                if (vendor_call(get_memory, device, &memory) == 0) {
                    gpu.memory_total = memory.total;
                    gpu.memory_answered = true;
                }
            }
            report.gpus.push_back(std::move(gpu));
        }
    }
    vendor_call(shutdown);
    return report;
}

std::uint64_t nvml_report_max_total(const NvmlReport& report) noexcept {
    std::uint64_t max_total = 0;
    if (!report.classification_can_ask) return 0;
    for (const NvmlGpu& gpu : report.gpus) {
        if (gpu.memory_answered) max_total = std::max(max_total, gpu.memory_total);
    }
    return max_total;
}
