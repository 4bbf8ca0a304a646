#pragma once

// Pressure stall information: how long tasks waited for a resource. The kernel writes it for the
// whole system in /proc/pressure/{cpu,memory,io} and for each cgroup of the unified (v2)
// hierarchy in its {cpu,memory,io}.pressure, two lines a file:
//
//   some avg10=0.12 avg60=0.34 avg300=1.56 total=123456
//   full avg10=0.00 avg60=0.00 avg300=0.00 total=0
//
// "some": the share of wall time in which at least one task waited, "full": in which every
// non-idle task did; the averages over 10, 60 and 300 seconds in percent, the total in
// microseconds since boot (or since the cgroup was made).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/seam/machine_root.h"

// One line's figures; each empty where its field is missing, malformed or past its range.
struct PressureFigures {
    std::optional<double> avg10;   // percent
    std::optional<double> avg60;   // percent
    std::optional<double> avg300;  // percent
    std::optional<std::uint64_t> total_us;
};

// One file: both lines, each empty of figures where the file has no such line.
struct PressureStall {
    PressureFigures some;
    PressureFigures full;
};

// The three resources of one scope; a resource is empty where its file cannot be read.
struct PressureScope {
    std::optional<PressureStall> cpu;
    std::optional<PressureStall> memory;
    std::optional<PressureStall> io;
};

// The figures of a pressure file's text. The first "some" and the first "full" line count; a
// field is read only as NAME=VALUE among its line's words: an average as a decimal number with
// at most 2 digits after the point and at most 3 before it, the total as a decimal number that
// fits 64 bits.
PressureStall parse_pressure(std::string_view text) noexcept;

// The three files of one scope: `prefix` followed by "cpu", "memory" and "io", then `suffix`
// ("/proc/pressure/" and "", or a cgroup folder's "/" and ".pressure"). Empty where the cpu file
// cannot be read: a kernel without PSI (or booted with psi=0) has none of the three, so the one
// failed open is all it costs. Throws as read_text_file on exhaustion.
std::optional<PressureScope> read_pressure(const MachineRoot& root, const std::string& prefix,
                                           std::string_view suffix);
