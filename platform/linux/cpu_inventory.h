#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which CPU this is, as lscpu would name it. Counts of 0 are unknown.
struct CpuInventory {
    // One name per kind of core, in the order cpuinfo first lists them; an empty entry is a
    // kind of core that cannot be named (an ARM part not in the table).
    std::vector<std::string> model_names;
    std::string vendor;  // empty when unknown
    std::int32_t sockets = 0;
    std::int32_t cores = 0;
    std::int32_t threads = 0;
    // The kernel's own split into performance and efficiency cores; both 0 when it gives none.
    std::int32_t performance_cores = 0;
    std::int32_t efficiency_cores = 0;
};

// A flags line of a current x86 CPU is near 2 KiB; a longer line is dropped whole.
constexpr std::size_t kCpuinfoMaxLine = std::size_t{64} * 1024;

// What one processor block of cpuinfo says about its core.
struct CpuNameBlock {
    std::int32_t processor = -1;
    std::string model_name;  // x86 "model name", and 32-bit ARM's
    std::string power_cpu;   // POWER "cpu"
    std::string uarch;       // RISC-V "uarch"
    std::string vendor_id;   // x86 "vendor_id"
    std::optional<std::uint64_t> implementer;
    std::optional<std::uint64_t> part;
};

// No machine has more kinds of core than this (a hybrid has two or three). A text that names
// more is not a machine's: past this many distinct names, further ones are left out, so that
// each block costs the same whatever came before it.
constexpr std::size_t kMaxCpuNames = 64;

// cpuinfo's names of the kinds of core, fed one line at a time.
struct CpuNameScan {
    std::vector<std::int32_t> processors;
    std::vector<std::string> names;  // distinct, in order of first appearance; kMaxCpuNames at most
    std::string vendor;
    CpuNameBlock block;
    bool any_block = false;

    void line(std::string_view text);
    void end_block();
};

// The inventory of the CPU from a scan already fed the whole of `root`/proc/cpuinfo, and
// `root`/sys/devices as below.
CpuInventory cpu_inventory_from(CpuNameScan scan, const std::string& root);

// Reads `root`/proc/cpuinfo and `root`/sys/devices (topology, cpu_core and cpu_atom, ARM's
// cpu_capacity). Missing sources leave their fields unknown. Throws as read_text_file on
// exhaustion.
CpuInventory read_cpu_inventory(const std::string& root);
