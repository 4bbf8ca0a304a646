#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One device as the NVIDIA management library reports it. Texts are cleaned (text.h).
struct NvmlGpu {
    std::string bus_id;  // as the library wrote it: "00000000:03:00.0"
    std::string name;    // empty when not asked or not answered
    std::uint64_t memory_total = 0;
    bool memory_answered = false;  // the memory query succeeded
};

struct NvmlReport {
    bool answered = false;                // the library loaded and initialised
    bool classification_can_ask = false;  // it has every entry point the classification needs
    std::string driver_version;
    std::vector<NvmlGpu> gpus;
};

// One session with the library at `library`: every device's bus id, name and memory total and
// the driver version. Each entry point is looked up by its newest name first and falls back to
// older ones; what the library lacks stays empty. Loads, initialises, shuts down and unloads
// within the call; a library call that throws counts as failed.
NvmlReport read_nvml_devices(const char* library);

// The largest memory total of those the library answered, the way the classification asks.
std::uint64_t nvml_report_max_total(const NvmlReport& report) noexcept;

// Whether an NVML bus id ("00000000:03:00.0", any case, any domain width) and a sysfs slot
// ("0000:03:00.0") name the same function.
bool same_pci_slot(const std::string& nvml_bus_id, const std::string& sysfs_slot) noexcept;
