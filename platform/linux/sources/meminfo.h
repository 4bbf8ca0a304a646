#pragma once

// /proc/meminfo: the kernel's memory figures, "Name:   value kB" lines. Read only for the
// snapshot of the memory free now; the machine's total comes from sysinfo(2) (memory.h).

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/linux/seam/machine_root.h"

// The figures the snapshot needs, in bytes; empty where the text has no such line or its value
// is not a whole number of kB that fits 64 bits in bytes.
struct Meminfo {
    std::optional<std::uint64_t> total_bytes;      // "MemTotal"
    std::optional<std::uint64_t> available_bytes;  // "MemAvailable", written since Linux 3.14
};

// The figures of a meminfo text. The first line of a name counts; lines that are not
// "Name: digits kB" are skipped, or leave their figure empty.
Meminfo parse_meminfo(std::string_view text) noexcept;

// `root`/proc/meminfo, read once through the bounded file reader; both figures empty when it
// cannot be read. Throws as read_text_file on exhaustion.
Meminfo read_meminfo(const MachineRoot& root);

// What the machine has available now: MemAvailable, never above MemTotal (emulated meminfo
// files, as container tools write them, compute the two apart); empty without MemAvailable,
// which is never estimated from other lines.
std::optional<std::uint64_t> machine_available_bytes(const Meminfo& meminfo) noexcept;
