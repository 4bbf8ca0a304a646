#pragma once

// The NVIDIA management library as a probe calls it: a table with one entry per call, filled by
// one of three things (sources/nvml.h): the library itself, loaded for one probe; answers a
// capture recorded (a machine folder's seams.json); or a session the caller holds open across
// probes. The probe's own order of calls (sources/nvml.cpp) is the same over all three.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A call's status: 0 is success.
using NvmlStatus = std::int32_t;
// An opaque device handle.
using NvmlDevice = void*;

constexpr NvmlStatus kNvmlSuccess = 0;
// Stands for a failure that is not the library's own status: a call that threw, an answer that
// was not recorded.
constexpr NvmlStatus kNvmlFailed = 999;

// The three figures of nvmlDeviceGetMemoryInfo, in bytes.
struct NvmlMemoryInfo {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t used = 0;
};

// The entry points a probe may call, each under the library's own name; an empty one is an
// entry point the library lacks. Texts come back cleaned (seam/text.h).
struct NvmlEntries {
    std::function<NvmlStatus()> init_v2;                            // nvmlInit_v2
    std::function<NvmlStatus()> init;                               // nvmlInit, an older library's
    std::function<NvmlStatus()> shutdown;                           // nvmlShutdown
    std::function<NvmlStatus(unsigned*)> count_v2;                  // nvmlDeviceGetCount_v2
    std::function<NvmlStatus(unsigned*)> count;                     // nvmlDeviceGetCount
    std::function<NvmlStatus(unsigned, NvmlDevice*)> handle_v2;     // ...GetHandleByIndex_v2
    std::function<NvmlStatus(unsigned, NvmlDevice*)> handle;        // ...GetHandleByIndex
    std::function<NvmlStatus(NvmlDevice, NvmlMemoryInfo*)> memory;  // nvmlDeviceGetMemoryInfo
    // nvmlDeviceGetPciInfo_v3, else _v2, else the first: the bus id ("00000000:03:00.0").
    std::function<NvmlStatus(NvmlDevice, std::string*)> bus_id;
    std::function<NvmlStatus(NvmlDevice, std::string*)> name;  // nvmlDeviceGetName
    std::function<NvmlStatus(std::string*)> driver_version;    // nvmlSystemGetDriverVersion
    std::function<NvmlStatus(NvmlDevice, int*, int*)>
        compute_capability;  // ...CudaComputeCapability
    // nvmlSystemGetCudaDriverVersion_v2, else the first: 1000 * major + 10 * minor.
    std::function<NvmlStatus(int*)> cuda_version;
};

// One call's status and answer.
template <typename T>
struct NvmlAnswer {
    NvmlStatus status = kNvmlFailed;
    T value{};
};

// What one device answered, by index.
struct NvmlDeviceAnswers {
    NvmlStatus handle = kNvmlFailed;
    bool null_handle = false;  // success, but no handle
    std::optional<NvmlAnswer<NvmlMemoryInfo>> memory;
    std::optional<NvmlAnswer<std::string>> bus_id;
    std::optional<NvmlAnswer<std::string>> name;
    std::optional<NvmlAnswer<std::pair<int, int>>> compute_capability;
};

// What the library answered to one probe's calls, each call with its status and answer; a call
// that was not made is empty. A recording fills one as the calls are made, and the same record
// answers them again (nvml_recorded_entries), so a capture replays the library call for call.
struct NvmlCalls {
    bool loaded = false;  // there was a library (false: none, and nothing else here)
    // The entry points among those looked up that the library lacks, by their names.
    std::vector<std::string> missing;
    std::optional<NvmlStatus> init;
    std::optional<NvmlAnswer<unsigned>> count;
    std::map<unsigned, NvmlDeviceAnswers> devices;
    std::optional<NvmlAnswer<std::string>> driver_version;
    std::optional<NvmlAnswer<int>> cuda_version;
};

// The entries that answer from `calls`; the library's entry points it lacks stay empty. A call
// the record holds no answer for fails.
NvmlEntries nvml_recorded_entries(std::shared_ptr<const NvmlCalls> calls);

// `entries`, each noting its call and answer in `log` as well.
NvmlEntries nvml_logged_entries(NvmlEntries entries, NvmlCalls& log);

// A session with the library that a caller keeps open across probes (sources/nvml.h).
struct NvmlHeld;

// Who answers for the NVIDIA library: a session the caller holds, else recorded answers, else
// the library at `library`, loaded for the probe (a bare name goes through the loader's usual
// search; empty: there is none).
struct NvmlSeam {
    std::string library;
    std::shared_ptr<const NvmlCalls> recorded;
    NvmlHeld* held = nullptr;
};
