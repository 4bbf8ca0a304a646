// Stand-in for NVIDIA's management library, loaded by the code under test with its own dlopen.
// The test steers it through environment variables, read afresh on every call so that nothing
// survives an unload and reload:
//
//   FAKE_NVML_TOTALS  comma list of per-device memory totals in bytes, e.g. "8589934592,0".
//                     Unset or empty: no devices.
//   FAKE_NVML_COUNT   device count to report instead of the list length; indexes past the list
//                     fail to give a handle.
//   FAKE_NVML_FAIL    comma list of failures: "init", "count", "handle:<i>" (error status),
//                     "nullhandle:<i>" (success status, null handle), "memory:<i>",
//                     "keephandle:<i>" (success status, handle left as the caller set it),
//                     "widememory:<i>" (success, but fills 40 bytes instead of 24), and
//                     "throw:init", "throw:count", "throw:handle:<i>", "throw:memory:<i>",
//                     "throw:shutdown" (the call throws).
//   FAKE_NVML_BUS_IDS comma list of per-device PCI bus ids as the library writes them
//                     ("00000000:01:00.0"); a device past the list has none.
//   FAKE_NVML_NAMES   '|'-separated per-device names (any bytes but NUL).
//   FAKE_NVML_DRIVER  the driver version text.
//                     FAKE_NVML_FAIL also takes "name:<i>", "pci:<i>", "driver" (error status)
//                     and "unterminated:<i>" (the name fills the caller's whole buffer with no
//                     NUL at its end).
//   FAKE_NVML_CC      comma list of per-device compute capabilities as "major.minor", any two
//                     integers ("8.6,255.255,-1.0"); a device past the list fails.
//   FAKE_NVML_CUDA    the CUDA driver version as the library encodes it (12040 for 12.4), any
//                     integer; unset: fails. FAKE_NVML_FAIL also takes "cc:<i>", "cuda" (error
//                     status), "throw:cc:<i>" and "throw:cuda".
//   FAKE_NVML_FREE,   comma lists of per-device free and used bytes the memory query answers
//   FAKE_NVML_USED    beside the total, any 64-bit numbers (free larger than the total, say); an
//                     empty entry or a device past the list gets the default: three quarters of
//                     the total free, one quarter used.
//   FAKE_NVML_INIT_SLEEP_MS  init takes this long, as a real driver's can.
//   FAKE_NVML_INIT_WAIT_FOR  init waits until this file exists, FAKE_NVML_INIT_WAIT_MS at most
//                     (default 20000); logs "init waited" or "init timed out", so a test can
//                     tell whether its caller let other threads run meanwhile.
//   FAKE_NVML_LOG     file to which each event is appended as one line: "load" (constructor),
//                     "init", "count", "handle <i>", "memory <i>", "shutdown", "unload"
//                     (destructor, so only when the last reference is closed); and for the
//                     inventory's calls "driver", "pci <i>", "name <i>", "cc <i>", "cuda_v2"
//                     and "cuda" (the unversioned CUDA version query).
//
// Failures still write plausible outputs (a count, a handle, a huge total) so that a caller
// that ignores the status shows up in its result. A memory record that arrives not zeroed is
// logged as "memory <i> unzeroed"; a handle this library did not hand out as "memory ?".
//
// Built four times: FAKE_NVML_OMIT_MEMORY_INFO leaves out one entry point,
// FAKE_NVML_UNRESOLVED makes initialisation call a function no library defines, and
// FAKE_NVML_OLD_NAMES exports only the first, unversioned names (nvmlInit,
// nvmlDeviceGetCount, nvmlDeviceGetHandleByIndex, nvmlDeviceGetPciInfo with its short record,
// nvmlSystemGetCudaDriverVersion) and no nvmlDeviceGetCudaComputeCapability, as a library from
// before the versioned ones. Apart from
// throwing, only C library calls are used, so nothing (such as a unique symbol) can pin the
// library in memory after dlclose.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#define FAKE_NVML_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kSuccess = 0;
constexpr int kError = 999;
constexpr unsigned kMaxDevices = 64;
// Written into the record of a failing memory query; larger than any total a test uses.
[[maybe_unused]] constexpr std::uint64_t kBogusTotal = std::uint64_t{1} << 60;

struct MemoryRecord {
    std::uint64_t total;
    std::uint64_t free;
    std::uint64_t used;
};

// Size of the larger record a misbehaving library fills, and what it writes past the usual one.
constexpr std::size_t kWideRecordBytes = 40;
[[maybe_unused]] constexpr std::uint64_t kPastTheRecord = 0xdeadbeefdeadbeef;

// One byte per device; a handle is the address of its byte.
unsigned char device_slots[kMaxDevices];

void log_line(const char* line) {
    const char* path = std::getenv("FAKE_NVML_LOG");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

void log_indexed(const char* event, unsigned index, const char* suffix = "") {
    char line[64];
    std::snprintf(line, sizeof line, "%s %u%s", event, index, suffix);
    log_line(line);
}

// True when `token` is one of the comma-separated entries of FAKE_NVML_FAIL.
bool fails(const char* token) {
    const char* list = std::getenv("FAKE_NVML_FAIL");
    if (list == nullptr) return false;
    const std::size_t length = std::strlen(token);
    for (const char* entry = list;; ++entry) {
        const char* end = std::strchr(entry, ',');
        const std::size_t entry_length =
            end ? static_cast<std::size_t>(end - entry) : std::strlen(entry);
        if (entry_length == length && std::strncmp(entry, token, length) == 0) return true;
        if (end == nullptr) return false;
        entry = end;
    }
}

bool fails_at(const char* kind, unsigned index);

void throw_if(const char* token) {
    if (fails(token)) throw 42;
}

void throw_if_at(const char* kind, unsigned index) {
    char token[64];
    std::snprintf(token, sizeof token, "throw:%s", kind);
    if (fails_at(token, index)) throw 42;
}

bool fails_at(const char* kind, unsigned index) {
    char token[96];
    std::snprintf(token, sizeof token, "%s:%u", kind, index);
    return fails(token);
}

// Number of totals listed; stores the one at `index` when it exists.
unsigned read_totals(unsigned index, std::uint64_t* total) {
    const char* text = std::getenv("FAKE_NVML_TOTALS");
    if (text == nullptr || *text == '\0') return 0;
    unsigned count = 0;
    for (const char* cursor = text;;) {
        char* end = nullptr;
        const std::uint64_t value = std::strtoull(cursor, &end, 10);
        if (count == index && total != nullptr) *total = value;
        ++count;
        if (*end != ',') return count;
        cursor = end + 1;
    }
}

unsigned listed_devices() {
    const unsigned listed = read_totals(kMaxDevices, nullptr);
    return listed < kMaxDevices ? listed : kMaxDevices;
}

__attribute__((constructor)) void on_load() {
    log_line("load");
}
__attribute__((destructor)) void on_unload() {
    log_line("unload");
}

void pause_ms(long ms) {
    timespec delay{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&delay, &delay) != 0) {
    }
}

void slow_init() {
    if (const char* sleep_ms = std::getenv("FAKE_NVML_INIT_SLEEP_MS")) {
        pause_ms(std::strtol(sleep_ms, nullptr, 10));
    }
    const char* flag = std::getenv("FAKE_NVML_INIT_WAIT_FOR");
    if (flag == nullptr || *flag == '\0') return;
    const char* limit = std::getenv("FAKE_NVML_INIT_WAIT_MS");
    const long limit_ms = limit != nullptr ? std::strtol(limit, nullptr, 10) : 20000;
    for (long waited_ms = 0; waited_ms < limit_ms; waited_ms += 5) {
        if (::access(flag, F_OK) == 0) {
            log_line("init waited");
            return;
        }
        pause_ms(5);
    }
    log_line("init timed out");
}

}  // namespace

namespace {

// Entry `index` of the `separator`-separated list in the environment variable `name`;
// false when the list has no such entry.
bool list_entry(const char* name, char separator, unsigned index, const char** start,
                std::size_t* length) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    for (unsigned i = 0;; ++i) {
        const char* end = std::strchr(text, separator);
        if (i == index) {
            *start = text;
            *length = end ? static_cast<std::size_t>(end - text) : std::strlen(text);
            return true;
        }
        if (end == nullptr) return false;
        text = end + 1;
    }
}

// The index of a handle this library handed out, or kMaxDevices.
unsigned handle_index(void* device) {
    const auto offset =
        reinterpret_cast<std::uintptr_t>(device) - reinterpret_cast<std::uintptr_t>(device_slots);
    return offset < kMaxDevices ? static_cast<unsigned>(offset) : kMaxDevices;
}

// Copies `length` bytes and a NUL into a buffer of `size`, cut to fit, as the library does.
void copy_text(char* buffer, unsigned size, const char* text, std::size_t length) {
    if (size == 0) return;
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

struct PciRecord {  // the versioned record
    char bus_id_legacy[16];
    unsigned domain, bus, device, pci_device_id, pci_subsystem_id;
    char bus_id[32];
};

struct PciRecordV1 {  // the first record: the 16-byte bus id only
    char bus_id[16];
    unsigned domain, bus, device, pci_device_id, pci_subsystem_id;
    unsigned reserved[4];
};

// The listed bus id at `index`, and the same with a 4-digit domain.
bool bus_ids(unsigned index, char (&full)[32], char (&legacy)[16]) {
    const char* start;
    std::size_t length;
    if (!list_entry("FAKE_NVML_BUS_IDS", ',', index, &start, &length)) return false;
    copy_text(full, sizeof full, start, length);
    const char* colon = static_cast<const char*>(std::memchr(start, ':', length));
    std::size_t skip = 0;
    if (colon != nullptr && colon - start > 4) skip = static_cast<std::size_t>(colon - start) - 4;
    copy_text(legacy, sizeof legacy, start + skip, length - skip);
    return true;
}

int pci_info(void* device, void* record, bool short_record) {
    const unsigned index = handle_index(device);
    log_indexed("pci", index);
    if (index >= kMaxDevices || fails_at("pci", index)) return kError;
    char full[32] = {};
    char legacy[16] = {};
    if (!bus_ids(index, full, legacy)) return kError;
    if (short_record) {
        PciRecordV1 out{};
        std::memcpy(out.bus_id, legacy, sizeof legacy);
        std::memcpy(record, &out, sizeof out);
    } else {
        PciRecord out{};
        std::memcpy(out.bus_id_legacy, legacy, sizeof legacy);
        std::memcpy(out.bus_id, full, sizeof full);
        std::memcpy(record, &out, sizeof out);
    }
    return kSuccess;
}

}  // namespace

FAKE_NVML_API int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    const unsigned index = handle_index(device);
    log_indexed("name", index);
    if (index >= kMaxDevices || fails_at("name", index)) return kError;
    if (fails_at("unterminated", index)) {
        std::memset(name, 'N', length);
        return kSuccess;
    }
    const char* start;
    std::size_t size;
    if (!list_entry("FAKE_NVML_NAMES", '|', index, &start, &size)) return kError;
    copy_text(name, length, start, size);
    return kSuccess;
}

FAKE_NVML_API int nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    log_line("driver");
    const char* text = std::getenv("FAKE_NVML_DRIVER");
    if (fails("driver") || text == nullptr) return kError;
    copy_text(version, length, text, std::strlen(text));
    return kSuccess;
}

namespace {

// Failures write a plausible answer too, so that a caller ignoring the status shows.
int cuda_version(int* version, const char* event) {
    log_line(event);
    throw_if("throw:cuda");
    const char* text = std::getenv("FAKE_NVML_CUDA");
    *version = 11000;
    if (fails("cuda") || text == nullptr) return kError;
    *version = static_cast<int>(std::strtol(text, nullptr, 10));
    return kSuccess;
}

}  // namespace

FAKE_NVML_API int nvmlSystemGetCudaDriverVersion(int* version) {
    return cuda_version(version, "cuda");
}

#ifndef FAKE_NVML_OLD_NAMES
FAKE_NVML_API int nvmlSystemGetCudaDriverVersion_v2(int* version) {
    return cuda_version(version, "cuda_v2");
}

FAKE_NVML_API int nvmlDeviceGetCudaComputeCapability(void* device, int* major, int* minor) {
    const unsigned index = handle_index(device);
    log_indexed("cc", index);
    throw_if_at("cc", index);
    *major = 7;
    *minor = 5;
    const char* start;
    std::size_t length;
    if (index >= kMaxDevices || fails_at("cc", index) ||
        !list_entry("FAKE_NVML_CC", ',', index, &start, &length)) {
        return kError;
    }
    char text[64] = {};
    copy_text(text, sizeof text, start, length);
    char* dot = nullptr;
    *major = static_cast<int>(std::strtol(text, &dot, 10));
    *minor = *dot == '.' ? static_cast<int>(std::strtol(dot + 1, nullptr, 10)) : 0;
    return kSuccess;
}
#endif

#ifdef FAKE_NVML_OLD_NAMES
FAKE_NVML_API int nvmlDeviceGetPciInfo(void* device, void* record) {
    return pci_info(device, record, true);
}
#else
FAKE_NVML_API int nvmlDeviceGetPciInfo_v3(void* device, void* record) {
    return pci_info(device, record, false);
}
#endif

#ifdef FAKE_NVML_UNRESOLVED
extern "C" int fake_nvml_dependency_that_is_missing(void);
#endif

#ifdef FAKE_NVML_OLD_NAMES
#define nvmlInit_v2 nvmlInit
#define nvmlDeviceGetCount_v2 nvmlDeviceGetCount
#define nvmlDeviceGetHandleByIndex_v2 nvmlDeviceGetHandleByIndex
#endif

FAKE_NVML_API int nvmlInit_v2(void) {
    log_line("init");
#ifdef FAKE_NVML_UNRESOLVED
    if (fake_nvml_dependency_that_is_missing() != 0) return kError;
#endif
    slow_init();
    throw_if("throw:init");
    return fails("init") ? kError : kSuccess;
}

FAKE_NVML_API int nvmlShutdown(void) {
    log_line("shutdown");
    throw_if("throw:shutdown");
    return kSuccess;
}

FAKE_NVML_API int nvmlDeviceGetCount_v2(unsigned int* count) {
    log_line("count");
    throw_if("throw:count");
    const char* forced = std::getenv("FAKE_NVML_COUNT");
    *count = forced != nullptr ? static_cast<unsigned>(std::strtoul(forced, nullptr, 10))
                               : listed_devices();
    return fails("count") ? kError : kSuccess;
}

FAKE_NVML_API int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    log_indexed("handle", index);
    throw_if_at("handle", index);
    if (index >= listed_devices()) return kError;
    if (fails_at("keephandle", index)) return kSuccess;
    if (fails_at("nullhandle", index)) {
        *device = nullptr;
        return kSuccess;
    }
    *device = &device_slots[index];
    return fails_at("handle", index) ? kError : kSuccess;
}

#ifndef FAKE_NVML_OMIT_MEMORY_INFO
namespace {

// Entry `index` of the comma list in `name` as a number; `otherwise` where there is none.
std::uint64_t listed_bytes(const char* name, unsigned index, std::uint64_t otherwise) {
    const char* start;
    std::size_t length;
    if (!list_entry(name, ',', index, &start, &length) || length == 0) return otherwise;
    char text[32] = {};
    std::memcpy(text, start, length < sizeof text - 1 ? length : sizeof text - 1);
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

FAKE_NVML_API int nvmlDeviceGetMemoryInfo(void* device, MemoryRecord* memory) {
    // Compared as integers: the handle may point anywhere.
    const auto offset =
        reinterpret_cast<std::uintptr_t>(device) - reinterpret_cast<std::uintptr_t>(device_slots);
    if (offset >= kMaxDevices) {
        log_line("memory ?");
        return kError;
    }
    const auto index = static_cast<unsigned>(offset);
    const bool wide = fails_at("widememory", index);
    // The caller's record must arrive zeroed, as far as this library writes.
    const std::size_t size = wide ? kWideRecordBytes : sizeof(MemoryRecord);
    unsigned char seen[kWideRecordBytes];
    std::memcpy(seen, memory, size);
    bool zeroed = true;
    for (std::size_t i = 0; i < size; ++i)
        zeroed = zeroed && seen[i] == 0;
    log_indexed("memory", index, zeroed ? "" : " unzeroed");
    throw_if_at("memory", index);

    std::uint64_t total = 0;
    read_totals(index, &total);
    if (fails_at("memory", index)) {
        *memory = MemoryRecord{kBogusTotal, kBogusTotal, 0};
        return kError;
    }
    if (wide) {
        // The usual three fields, then 16 bytes more past the 24-byte record.
        const std::uint64_t words[5] = {total, total - total / 4, total / 4, kPastTheRecord,
                                        kPastTheRecord};
        std::memcpy(memory, words, sizeof words);
        return kSuccess;
    }
    // Free and used differ from the total, so reading the wrong field shows.
    *memory = MemoryRecord{total, listed_bytes("FAKE_NVML_FREE", index, total - total / 4),
                           listed_bytes("FAKE_NVML_USED", index, total / 4)};
    return kSuccess;
}
#endif
