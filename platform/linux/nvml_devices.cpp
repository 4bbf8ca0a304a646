#include "platform/linux/nvml_devices.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/linux/holder.h"
#include "platform/linux/nvml_calls.h"
#include "platform/linux/text.h"

namespace {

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

// The library's own buffer sizes are 96 for a name and 80 for the driver version; these leave
// room past them, and the text is cut at the size passed anyway.
constexpr unsigned int kNameBuffer = 96;
constexpr unsigned int kVersionBuffer = 80;
constexpr std::size_t kSlack = 64;

using GetPciFn = NvmlStatus (*)(NvmlDevice, NvmlPciInfo*);
using GetNameFn = NvmlStatus (*)(NvmlDevice, char*, unsigned int);
using GetVersionFn = NvmlStatus (*)(char*, unsigned int);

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
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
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
    const LibraryHolder lib(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    if (lib.get() == nullptr) return report;

    const auto init = nvml_symbol<NvmlInitFn>(lib.get(), {"nvmlInit_v2", "nvmlInit"});
    const auto shutdown = nvml_symbol<NvmlShutdownFn>(lib.get(), {"nvmlShutdown"});
    const auto get_count =
        nvml_symbol<NvmlGetCountFn>(lib.get(), {"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
    const auto get_handle = nvml_symbol<NvmlGetHandleFn>(
        lib.get(), {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"});
    auto get_pci =
        nvml_symbol<GetPciFn>(lib.get(), {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2"});
    // The oldest record ends before the full-width bus id.
    const bool legacy_pci = get_pci == nullptr;
    if (legacy_pci) get_pci = nvml_symbol<GetPciFn>(lib.get(), {"nvmlDeviceGetPciInfo"});
    const auto get_name = nvml_symbol<GetNameFn>(lib.get(), {"nvmlDeviceGetName"});
    const auto get_memory = nvml_symbol<NvmlGetMemoryFn>(lib.get(), {"nvmlDeviceGetMemoryInfo"});
    const auto get_version = nvml_symbol<GetVersionFn>(lib.get(), {"nvmlSystemGetDriverVersion"});
    if (!init || !shutdown || !get_count || !get_handle) return report;
    // The classification asks only through these names; without one of them it learns nothing.
    report.classification_can_ask =
        ::dlsym(lib.get(), "nvmlInit_v2") && ::dlsym(lib.get(), "nvmlDeviceGetCount_v2") &&
        ::dlsym(lib.get(), "nvmlDeviceGetHandleByIndex_v2") && get_memory;
    if (nvml_call(init) != 0) return report;
    report.answered = true;
    try {
        if (get_version) {
            report.driver_version = ask_text(kVersionBuffer, [&](char* buffer, unsigned int size) {
                return nvml_call(get_version, buffer, size);
            });
        }
        for_each_nvml_device(get_count, get_handle, [&](NvmlDevice device) {
            NvmlGpu gpu;
            if (get_pci) {
                NvmlPciInfo pci{};
                if (nvml_call(get_pci, device, &pci) == 0) {
                    // The version-1 record has only the legacy field, with a 4-digit domain.
                    gpu.bus_id = !legacy_pci && pci.bus_id[0] != '\0'
                                     ? clean_text(std::string_view(pci.bus_id, 32), 32)
                                     : clean_text(std::string_view(pci.bus_id_legacy, 16), 16);
                }
            }
            if (get_name) {
                gpu.name = ask_text(kNameBuffer, [&](char* buffer, unsigned int size) {
                    return nvml_call(get_name, device, buffer, size);
                });
            }
            if (get_memory) {
                NvmlMemorySlot memory{};
                if (nvml_call(get_memory, device, &memory) == 0) {
                    gpu.memory_total = memory.total;
                    gpu.memory_answered = true;
                }
            }
            report.gpus.push_back(std::move(gpu));
        });
    } catch (...) {
        // A failed allocation here still ends the session it began.
        nvml_call(shutdown);
        throw;
    }
    nvml_call(shutdown);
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
