#include "platform/linux/sources/nvml.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/linux/seam/holder.h"
#include "platform/linux/seam/recording.h"
#include "platform/linux/seam/text.h"

namespace {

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
        return kNvmlFailed;
    }
}

// A text buffer the library fills: zeroed, larger than the size passed, read only up to it.
template <typename Call>
NvmlStatus ask_text(unsigned int size, std::string* text, Call ask) {
    char buffer[kNameBuffer + kVersionBuffer + kSlack] = {};
    const NvmlStatus status = ask(buffer, size);
    if (status == kNvmlSuccess) *text = clean_text(std::string_view(buffer, size), size);
    return status;
}

// The entries one session calls: the table's, chosen for what is asked; null where the library
// lacks one or it was not asked.
struct Chosen {
    const std::function<NvmlStatus()>* init = nullptr;
    const std::function<NvmlStatus()>* shutdown = nullptr;
    const std::function<NvmlStatus(unsigned*)>* get_count = nullptr;
    const std::function<NvmlStatus(unsigned, NvmlDevice*)>* get_handle = nullptr;
    const std::function<NvmlStatus(NvmlDevice, NvmlMemoryInfo*)>* get_memory = nullptr;
    bool memory_use = false;  // keep the free and used bytes beside the total
    const std::function<NvmlStatus(NvmlDevice, std::string*)>* get_bus_id = nullptr;
    const std::function<NvmlStatus(NvmlDevice, std::string*)>* get_name = nullptr;
    const std::function<NvmlStatus(std::string*)>* get_version = nullptr;
    const std::function<NvmlStatus(NvmlDevice, int*, int*)>* get_capability = nullptr;
    const std::function<NvmlStatus(int*)>* get_cuda_version = nullptr;
};

template <typename Fn>
const Fn* present(const Fn& entry) {
    return entry ? &entry : nullptr;
}

// Asks every device what the session chose entries for, in index order, into `report`.
void ask_each_device(const Chosen& lib, NvmlReport& report) {
    unsigned int count = 0;
    if ((*lib.get_count)(&count) != kNvmlSuccess) return;
    count = std::min(count, kMaxNvmlDevices);
    for (unsigned int index = 0; index < count; ++index) {
        // A device whose handle cannot be had is skipped; the loop goes on.
        NvmlDevice device = nullptr;
        if ((*lib.get_handle)(index, &device) != kNvmlSuccess || device == nullptr) continue;
        NvmlGpu gpu;
        if (lib.get_bus_id != nullptr) {
            std::string bus_id;
            if ((*lib.get_bus_id)(device, &bus_id) == kNvmlSuccess) gpu.bus_id = std::move(bus_id);
        }
        if (lib.get_name != nullptr) {
            std::string name;
            if ((*lib.get_name)(device, &name) == kNvmlSuccess) gpu.name = std::move(name);
        }
        if (lib.get_memory != nullptr) {
            NvmlMemoryInfo memory;
            if ((*lib.get_memory)(device, &memory) == kNvmlSuccess) {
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
            if ((*lib.get_capability)(device, &major, &minor) == kNvmlSuccess) {
                gpu.compute_capability = compute_capability_text(major, minor);
            }
        }
        report.gpus.push_back(std::move(gpu));
    }
}

// Asks the system and every device what the session chose entries for, into `report`; runs
// between a successful init and the shutdown.
void ask_session(const Chosen& lib, NvmlReport& report) {
    if (lib.get_version != nullptr) {
        std::string version;
        if ((*lib.get_version)(&version) == kNvmlSuccess)
            report.driver_version = std::move(version);
    }
    ask_each_device(lib, report);
    if (lib.get_cuda_version != nullptr) {
        int version = 0;
        if ((*lib.get_cuda_version)(&version) == kNvmlSuccess) {
            report.cuda_driver_version = cuda_version_text(version);
        }
    }
}

// The first of `names` the library has.
template <typename Fn>
Fn first_symbol(void* library, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const Fn fn = symbol<Fn>(library, name)) return fn;
    }
    return nullptr;
}

// A guarded entry for the library's function `fn`, or an empty one where it has none.
template <typename Fn, typename... Args>
std::function<NvmlStatus(Args...)> guarded(Fn fn) {
    if (fn == nullptr) return nullptr;
    return [fn](Args... args) { return call(fn, args...); };
}

}  // namespace

NvmlEntries nvml_library_entries(void* handle) {
    NvmlEntries e;
    e.init_v2 = guarded<InitFn>(symbol<InitFn>(handle, "nvmlInit_v2"));
    e.init = guarded<InitFn>(symbol<InitFn>(handle, "nvmlInit"));
    e.shutdown = guarded<ShutdownFn>(symbol<ShutdownFn>(handle, "nvmlShutdown"));
    e.count_v2 =
        guarded<GetCountFn, unsigned*>(symbol<GetCountFn>(handle, "nvmlDeviceGetCount_v2"));
    e.count = guarded<GetCountFn, unsigned*>(symbol<GetCountFn>(handle, "nvmlDeviceGetCount"));
    e.handle_v2 = guarded<GetHandleFn, unsigned, NvmlDevice*>(
        symbol<GetHandleFn>(handle, "nvmlDeviceGetHandleByIndex_v2"));
    e.handle = guarded<GetHandleFn, unsigned, NvmlDevice*>(
        symbol<GetHandleFn>(handle, "nvmlDeviceGetHandleByIndex"));
    if (const auto get_memory = symbol<GetMemoryFn>(handle, "nvmlDeviceGetMemoryInfo")) {
        e.memory = [get_memory](NvmlDevice device, NvmlMemoryInfo* info) {
            // Zeroed, with room behind it for a library that fills a larger record.
            NvmlMemorySlot slot{};
            const NvmlStatus status = call(get_memory, device, &slot);
            *info = NvmlMemoryInfo{slot.total, slot.free, slot.used};
            return status;
        };
    }
    // The version-1 record has only the legacy field, with a 4-digit domain.
    const auto get_pci =
        first_symbol<GetPciFn>(handle, {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2"});
    const bool legacy_pci = get_pci == nullptr;
    const auto any_pci = legacy_pci ? symbol<GetPciFn>(handle, "nvmlDeviceGetPciInfo") : get_pci;
    if (any_pci != nullptr) {
        e.bus_id = [any_pci, legacy_pci](NvmlDevice device, std::string* text) {
            NvmlPciInfo pci{};
            const NvmlStatus status = call(any_pci, device, &pci);
            if (status == kNvmlSuccess) {
                *text = !legacy_pci && pci.bus_id[0] != '\0'
                            ? clean_text(std::string_view(pci.bus_id, 32), 32)
                            : clean_text(std::string_view(pci.bus_id_legacy, 16), 16);
            }
            return status;
        };
    }
    if (const auto get_name = symbol<GetNameFn>(handle, "nvmlDeviceGetName")) {
        e.name = [get_name](NvmlDevice device, std::string* text) {
            return ask_text(kNameBuffer, text, [&](char* buffer, unsigned int size) {
                return call(get_name, device, buffer, size);
            });
        };
    }
    if (const auto get_version = symbol<GetVersionFn>(handle, "nvmlSystemGetDriverVersion")) {
        e.driver_version = [get_version](std::string* text) {
            return ask_text(kVersionBuffer, text, [&](char* buffer, unsigned int size) {
                return call(get_version, buffer, size);
            });
        };
    }
    e.compute_capability = guarded<GetCapabilityFn, NvmlDevice, int*, int*>(
        symbol<GetCapabilityFn>(handle, "nvmlDeviceGetCudaComputeCapability"));
    e.cuda_version = guarded<GetCudaVersionFn, int*>(first_symbol<GetCudaVersionFn>(
        handle, {"nvmlSystemGetCudaDriverVersion_v2", "nvmlSystemGetCudaDriverVersion"}));
    return e;
}

NvmlReport nvml_calls(const NvmlEntries& e, NvmlAsk ask) {
    NvmlReport report;
    report.classification_can_ask =
        e.init_v2 && e.shutdown && e.count_v2 && e.handle_v2 && e.memory;
    Chosen lib;
    lib.init = present(e.init_v2);
    lib.shutdown = present(e.shutdown);
    lib.get_count = present(e.count_v2);
    lib.get_handle = present(e.handle_v2);
    lib.get_memory = present(e.memory);
    lib.memory_use = ask.has(NvmlPart::MemoryUse);
    if (ask.any()) {
        // The inventory and the snapshot also take an older library's first names; the
        // inventory needs no memory query.
        if (lib.init == nullptr) lib.init = present(e.init);
        if (lib.get_count == nullptr) lib.get_count = present(e.count);
        if (lib.get_handle == nullptr) lib.get_handle = present(e.handle);
    } else if (!report.classification_can_ask) {
        return report;  // all five or no call at all
    }
    if (ask.any()) lib.get_bus_id = present(e.bus_id);
    if (ask.has(NvmlPart::Devices)) {
        lib.get_name = present(e.name);
        lib.get_version = present(e.driver_version);
        lib.get_capability = present(e.compute_capability);
        lib.get_cuda_version = present(e.cuda_version);
    }
    if (lib.init == nullptr || lib.shutdown == nullptr || lib.get_count == nullptr ||
        lib.get_handle == nullptr) {
        return report;
    }

    // A failed init is not followed by a shutdown; after a successful one every path shuts down
    // exactly once.
    if ((*lib.init)() != kNvmlSuccess) return report;
    report.answered = true;
    try {
        ask_session(lib, report);
    } catch (...) {
        // A failed allocation here still ends the session it began.
        (*lib.shutdown)();
        throw;
    }
    (*lib.shutdown)();
    return report;
}

NvmlReport nvml_session(const char* library, NvmlAsk ask) {
    // Every symbol is bound at load time: a library whose dependencies lack a symbol is then
    // refused here, as absent, instead of ending the process at its first call.
    const LibraryHolder held(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
    if (held.get() == nullptr) return {};
    return nvml_calls(nvml_library_entries(held.get()), ask);
}

namespace {

// The held session's library, forgotten in a forked child and reopened after a failure.
void forget_or_reopen(NvmlHeld& held) {
    if (held.owner != ::getpid()) {
        // The parent's session: its handle and initialisation belong to the parent.
        held.handle = nullptr;
        held.entries = NvmlEntries{};
        held.initialised = false;
        held.failed = false;
        held.owner = ::getpid();
    }
    if (held.failed) {
        close_nvml_held(held);
        held.failed = false;
    }
}

// The held library's entries for one probe: init only the first time, no shutdown (the session
// ends when it is closed), and a call that fails marks the session for a clean start.
NvmlEntries held_entries(NvmlHeld& held) {
    NvmlEntries e = held.entries;
    NvmlHeld* const session = &held;
    for (auto* init : {&e.init_v2, &e.init}) {
        if (!*init) continue;
        *init = [session, call = std::move(*init)] {
            if (session->initialised) return kNvmlSuccess;
            const NvmlStatus status = call();
            session->initialised = status == kNvmlSuccess;
            return status;
        };
    }
    if (e.shutdown) e.shutdown = [] { return kNvmlSuccess; };
    const auto noting = [session](NvmlStatus status) {
        if (status != kNvmlSuccess) session->failed = true;
        return status;
    };
    for (auto* count : {&e.count_v2, &e.count}) {
        if (!*count) continue;
        *count = [noting, call = std::move(*count)](unsigned* n) { return noting(call(n)); };
    }
    if (e.memory) {
        e.memory = [noting, call = std::move(e.memory)](NvmlDevice device, NvmlMemoryInfo* info) {
            return noting(call(device, info));
        };
    }
    return e;
}

}  // namespace

void close_nvml_held(NvmlHeld& held) {
    if (held.owner == ::getpid()) {
        if (held.initialised && held.entries.shutdown) held.entries.shutdown();
        if (held.handle != nullptr) ::dlclose(held.handle);
    }
    held.handle = nullptr;
    held.entries = NvmlEntries{};
    held.initialised = false;
}

NvmlReport ask_nvml(const MachineRoot& root, NvmlAsk ask) {
    NvmlCalls* const log = root.recording != nullptr ? &root.recording->nvml.emplace() : nullptr;
    const auto run = [&](NvmlEntries entries) {
        if (log == nullptr) return nvml_calls(entries, ask);
        return nvml_calls(nvml_logged_entries(std::move(entries), *log), ask);
    };
    if (root.nvml.held != nullptr) {
        NvmlHeld& held = *root.nvml.held;
        const std::lock_guard<std::mutex> turn(held.lock);
        forget_or_reopen(held);
        if (held.handle == nullptr) {
            held.handle = ::dlopen(held.library.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (held.handle == nullptr) return {};
            held.entries = nvml_library_entries(held.handle);
        }
        return run(held_entries(held));
    }
    if (root.nvml.recorded != nullptr) {
        if (!root.nvml.recorded->loaded) return {};
        return run(nvml_recorded_entries(root.nvml.recorded));
    }
    if (root.nvml.library.empty()) return {};
    const LibraryHolder held(::dlopen(root.nvml.library.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (held.get() == nullptr) return {};
    return run(nvml_library_entries(held.get()));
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
