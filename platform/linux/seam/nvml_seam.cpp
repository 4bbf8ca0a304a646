/*
 * Builds two kinds of NVML entry tables around one record, NvmlCalls. nvml_logged_entries wraps a
 * live table so that calls pass through and leave their status and answer in the record;
 * nvml_recorded_entries makes a table that answers from such a record without the library. Both
 * use the same list of entry names, so an entry noted as missing while logging is empty again on
 * replay. Device answers are filed by index, and each side has its own way back from a handle to
 * that index's answers.
 */
#include "platform/linux/seam/nvml_seam.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// Every entry with the library's name for it; the one list of those names.
template <typename Entries, typename Visit>
void for_each_entry(Entries& e, Visit visit) {
    // These strings are what the record's missing list holds, so a changed spelling here would no
    // longer match records already written.
    visit("nvmlInit_v2", e.init_v2);
    visit("nvmlInit", e.init);
    visit("nvmlShutdown", e.shutdown);
    visit("nvmlDeviceGetCount_v2", e.count_v2);
    visit("nvmlDeviceGetCount", e.count);
    visit("nvmlDeviceGetHandleByIndex_v2", e.handle_v2);
    visit("nvmlDeviceGetHandleByIndex", e.handle);
    visit("nvmlDeviceGetMemoryInfo", e.memory);
    visit("nvmlDeviceGetPciInfo", e.bus_id);
    visit("nvmlDeviceGetName", e.name);
    visit("nvmlSystemGetDriverVersion", e.driver_version);
    visit("nvmlDeviceGetCudaComputeCapability", e.compute_capability);
    visit("nvmlSystemGetCudaDriverVersion", e.cuda_version);
}

// A recorded device's handle: the address of its answers, which the record keeps in place and
// which the handle's holder never writes through.
NvmlDevice recorded_handle(const NvmlDeviceAnswers& answers) {
    return const_cast<NvmlDeviceAnswers*>(&answers);
}

const NvmlDeviceAnswers* recorded_device(const NvmlCalls& calls, NvmlDevice device) {
    // Compares addresses and never dereferences the handle, so a null or foreign one just finds
    // nothing.
    for (const auto& [index, answers] : calls.devices) {
        if (recorded_handle(answers) == device) return &answers;
    }
    return nullptr;
}

template <typename T>
NvmlStatus answer(const std::optional<NvmlAnswer<T>>& recorded, T* out) {
    // With nothing recorded, `out` is left untouched. Otherwise the value is handed over even when
    // the status is a failure, as it was noted.
    if (!recorded) return kNvmlFailed;
    *out = recorded->value;
    return recorded->status;
}

}  // namespace

// Each closure that reads the record shares its ownership, so the record, and with it the
// addresses used as handles, lives as long as any of them.
NvmlEntries nvml_recorded_entries(std::shared_ptr<const NvmlCalls> calls) {
    NvmlEntries e;
    const auto init = [calls] { return calls->init.value_or(kNvmlFailed); };
    const auto count = [calls](unsigned* n) { return answer(calls->count, n); };
    const auto handle = [calls](unsigned index, NvmlDevice* device) {
        const auto found = calls->devices.find(index);
        if (found == calls->devices.end()) return kNvmlFailed;
        const NvmlDeviceAnswers& answers = found->second;
        // `device` is written only on success; a success that came without a handle is replayed as
        // null.
        if (answers.handle == kNvmlSuccess) {
            *device = answers.null_handle ? nullptr : recorded_handle(answers);
        }
        return answers.handle;
    };
    // The record keeps one answer for both versions of a call, so both entries get the same
    // closure; the missing list below decides which of them remain.
    e.init_v2 = init;
    e.init = init;
    e.shutdown = [] { return kNvmlSuccess; };
    e.count_v2 = count;
    e.count = count;
    e.handle_v2 = handle;
    e.handle = handle;
    e.memory = [calls](NvmlDevice device, NvmlMemoryInfo* info) {
        const NvmlDeviceAnswers* found = recorded_device(*calls, device);
        return found ? answer(found->memory, info) : kNvmlFailed;
    };
    e.bus_id = [calls](NvmlDevice device, std::string* text) {
        const NvmlDeviceAnswers* found = recorded_device(*calls, device);
        return found ? answer(found->bus_id, text) : kNvmlFailed;
    };
    e.name = [calls](NvmlDevice device, std::string* text) {
        const NvmlDeviceAnswers* found = recorded_device(*calls, device);
        return found ? answer(found->name, text) : kNvmlFailed;
    };
    e.driver_version = [calls](std::string* text) { return answer(calls->driver_version, text); };
    e.compute_capability = [calls](NvmlDevice device, int* major, int* minor) {
        const NvmlDeviceAnswers* found = recorded_device(*calls, device);
        // Starts as 0, 0, which is what the caller receives when nothing was recorded for the
        // device.
        std::pair<int, int> capability;
        const NvmlStatus status =
            found ? answer(found->compute_capability, &capability) : kNvmlFailed;
        *major = capability.first;
        *minor = capability.second;
        return status;
    };
    e.cuda_version = [calls](int* version) { return answer(calls->cuda_version, version); };
    // Must come after all entries are set, or a missing one would be filled again.
    for_each_entry(e, [&](const char* name, auto& entry) {
        const auto& missing = calls->missing;
        if (std::find(missing.begin(), missing.end(), name) != missing.end()) entry = nullptr;
    });
    return e;
}

// The closures keep a bare pointer to `log`, so it must outlive the returned table and stay where
// it is.
NvmlEntries nvml_logged_entries(NvmlEntries e, NvmlCalls& log) {
    log = NvmlCalls{};
    log.loaded = true;
    // Taken before any wrapping, while an empty entry still means the library lacks it. The
    // wrapping below skips empty entries, so they stay empty for the probe.
    for_each_entry(e, [&](const char* name, const auto& entry) {
        if (!entry) log.missing.emplace_back(name);
    });
    NvmlCalls* const out = &log;
    // The handles the library gave, by index, so that a later call on one is noted under it.
    auto handles = std::make_shared<std::vector<std::pair<NvmlDevice, unsigned>>>();
    // A handle not handed out through this table gives null: the call still goes through, but its
    // answer is not noted. If two indexes share a handle, the first one listed gets the answers.
    const auto device_of = [out, handles](NvmlDevice device) -> NvmlDeviceAnswers* {
        for (const auto& [handle, index] : *handles) {
            if (handle == device) return &out->devices[index];
        }
        return nullptr;
    };
    const auto wrap_init = [out](std::function<NvmlStatus()> call) -> std::function<NvmlStatus()> {
        if (!call) return call;
        return [out, call] {
            const NvmlStatus status = call();
            // Both versions write the same field, so the last call wins: init_v2 failing and init
            // then returning 0 leaves 0, which a replay gives for either.
            out->init = status;
            return status;
        };
    };
    e.init_v2 = wrap_init(std::move(e.init_v2));
    e.init = wrap_init(std::move(e.init));
    for (auto* count : {&e.count_v2, &e.count}) {
        if (!*count) continue;
        *count = [out, call = std::move(*count)](unsigned* n) {
            const NvmlStatus status = call(n);
            // The caller's variable is read whatever the status, so it must hold a value before
            // the call. The same goes for the other wrapped answers.
            out->count = NvmlAnswer<unsigned>{status, *n};
            return status;
        };
    }
    for (auto* handle : {&e.handle_v2, &e.handle}) {
        if (!*handle) continue;
        *handle = [out, handles, call = std::move(*handle)](unsigned index, NvmlDevice* device) {
            const NvmlStatus status = call(index, device);
            // Creates the index's entry even when the call failed, so that a replay returns that
            // status.
            NvmlDeviceAnswers& answers = out->devices[index];
            answers.handle = status;
            answers.null_handle = status == kNvmlSuccess && *device == nullptr;
            if (status == kNvmlSuccess && *device != nullptr) {
                handles->emplace_back(*device, index);
            }
            return status;
        };
    }
    if (e.memory) {
        // The old function is moved into the closure before the assignment replaces it, so the
        // wrapper never calls itself.
        e.memory = [device_of, call = std::move(e.memory)](NvmlDevice device,
                                                           NvmlMemoryInfo* info) {
            const NvmlStatus status = call(device, info);
            if (NvmlDeviceAnswers* answers = device_of(device)) answers->memory = {status, *info};
            return status;
        };
    }
    for (auto* text : {&e.bus_id, &e.name}) {
        if (!*text) continue;
        // Settled now and captured by value, because `text` points into the local table and would
        // dangle once it is returned.
        const bool is_name = text == &e.name;
        *text = [device_of, is_name, call = std::move(*text)](NvmlDevice device,
                                                              std::string* out_text) {
            const NvmlStatus status = call(device, out_text);
            if (NvmlDeviceAnswers* answers = device_of(device)) {
                (is_name ? answers->name : answers->bus_id) =
                    NvmlAnswer<std::string>{status, *out_text};
            }
            return status;
        };
    }
    if (e.driver_version) {
        e.driver_version = [out, call = std::move(e.driver_version)](std::string* text) {
            const NvmlStatus status = call(text);
            out->driver_version = NvmlAnswer<std::string>{status, *text};
            return status;
        };
    }
    if (e.compute_capability) {
        e.compute_capability = [device_of, call = std::move(e.compute_capability)](
                                   NvmlDevice device, int* major, int* minor) {
            const NvmlStatus status = call(device, major, minor);
            if (NvmlDeviceAnswers* answers = device_of(device)) {
                answers->compute_capability =
                    NvmlAnswer<std::pair<int, int>>{status, {*major, *minor}};
            }
            return status;
        };
    }
    if (e.cuda_version) {
        e.cuda_version = [out, call = std::move(e.cuda_version)](int* version) {
            const NvmlStatus status = call(version);
            out->cuda_version = NvmlAnswer<int>{status, *version};
            return status;
        };
    }
    // The shutdown entry goes back as it came: its status is not noted, and a replay answers
    // success.
    return e;
}
