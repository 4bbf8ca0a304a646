#pragma once

// The one session with NVIDIA's management library: every probe that needs the library asks
// through it, and only what its caller needs.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/seam/flags.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/seam/nvml_seam.h"

// Loaded by bare name so the dynamic loader's usual search applies.
constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// What a session asks beyond every device's memory total, which it always asks. Asking either
// also lets an older library answer through its first, unversioned entry points.
enum class NvmlPart : unsigned {
    // Each device's bus id, name and CUDA compute capability, the driver version and the CUDA
    // version it supports: what the inventory shows, its compute targets asked after the
    // memory totals.
    Devices,
    // Each device's bus id, and the free and used memory its memory query gives beside the
    // total: the snapshot of the memory free now. Adds no call to the inventory's.
    MemoryUse,
};
template <>
struct FlagEnum<NvmlPart> : std::true_type {};
using NvmlAsk = Flags<NvmlPart>;

// One device as the library reports it. Texts are cleaned (text.h); what was not asked or not
// answered is empty.
struct NvmlGpu {
    std::string bus_id;  // as the library wrote it: "00000000:03:00.0"
    std::string name;
    std::string compute_capability;  // "8.9"; empty also for an answer no device can have
    std::uint64_t memory_total = 0;
    bool memory_answered = false;  // the memory query succeeded
    // The same answer's free and used bytes, as the library gave them, when memory use was asked.
    std::uint64_t memory_free = 0;
    std::uint64_t memory_used = 0;
};

struct NvmlReport {
    bool answered = false;  // the library loaded and initialised
    // It has the five entry points the classification asks through: nvmlInit_v2, nvmlShutdown,
    // nvmlDeviceGetCount_v2, nvmlDeviceGetHandleByIndex_v2 and nvmlDeviceGetMemoryInfo.
    bool classification_can_ask = false;
    std::string driver_version;
    std::string cuda_driver_version;  // "12.4"; empty also for an answer no driver can give
    std::vector<NvmlGpu> gpus;        // in the library's index order
};

// The one session of a probe with the NVIDIA library, through the root's seam (nvml_seam.h):
// the session the caller holds, else the recorded answers, else the library, loaded for this
// session and unloaded after it. Asks what `ask` needs, in the order nvml_calls gives, and
// notes every call and answer in the root's recording. Throws as nvml_calls.
NvmlReport ask_nvml(const MachineRoot& root, NvmlAsk ask);

// A session with the library that a caller keeps open across probes (the seam's third filler),
// for a program that polls the memory free now: the library is loaded and initialised by the
// first probe that asks it, and every later probe asks it without loading or initialising it
// again. Probes through one session take turns. A session that failed mid-way (a count or a
// memory query that did not answer) is shut down before the next probe, which starts a clean one.
// After a fork, the child's copy is the parent's session: the child forgets it, never shuts it
// down, and opens its own.
struct NvmlHeld {
    std::string library;  // loaded by this name
    std::mutex lock;
    void* handle = nullptr;
    NvmlEntries entries;
    bool initialised = false;
    bool failed = false;
    pid_t owner = 0;
};

// Shuts the session down and unloads the library, if this process opened them; the session may be
// asked again after, and opens anew.
void close_nvml_held(NvmlHeld& held);

// One session with the library at `library`: loads it (binding every symbol at once), asks
// through its entries (nvml_calls) and unloads it, all within the call. No library there is a
// report that did not answer.
NvmlReport nvml_session(const char* library, NvmlAsk ask);

// The entries of the library loaded at `handle`, each call of the vendor's guarded: one that
// throws counts as failed (thread cancellation keeps unwinding). The texts are cleaned.
NvmlEntries nvml_library_entries(void* handle);

// The calls of one session over `entries`: unless `ask` asks more, nothing is called unless
// the classification's five entry points are all there (nvmlInit_v2, nvmlShutdown,
// nvmlDeviceGetCount_v2, nvmlDeviceGetHandleByIndex_v2, nvmlDeviceGetMemoryInfo); then init,
// each device (at most 1024) for its memory total and what `ask` adds, the system's answers,
// and the shutdown. After a successful init every path shuts down exactly once. Throws
// std::bad_alloc on exhaustion, after shutting the session down.
NvmlReport nvml_calls(const NvmlEntries& entries, NvmlAsk ask);

// A compute capability as CUDA names it, "8.9"; empty for a major outside 1 to 99 or a minor
// outside 0 to 9 (CUDA's sm_XY targets and __CUDA_ARCH__, 100 * major + 10 * minor, have one
// digit for the minor), such as the 255.255 of a library that could not tell.
std::string compute_capability_text(int major, int minor);

// The CUDA version the library encodes as 1000 * major + 10 * minor (12040), as "12.4"; empty
// for any number that encoding cannot give for CUDA 1.0 to 99.x: below 1000 (0 and negative
// included), above 99990, or not a multiple of 10.
std::string cuda_version_text(int version);

// The largest memory total of those the library answered, as the classification learns it: 0
// when the library lacks one of the classification's five entry points, or answered none.
std::uint64_t nvml_max_total(const NvmlReport& report) noexcept;
