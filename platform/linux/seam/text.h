#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// CPU numbers in ascending order.
using CpuList = std::vector<std::int32_t>;

// The kernel's CONFIG_NR_CPUS tops out at 8,192 today; leave ample room but stay bounded, so a
// hostile list or mask cannot ask for gigabytes.
constexpr std::int32_t kMaxCpuNumber = 1 << 20;

// A kernel CPU list such as "0-3,8,10-11" (the format of .../cpu/online), ascending and without
// repeats; empty optional when malformed or when a number is beyond any real machine.
std::optional<CpuList> parse_cpu_list(std::string_view text);

// The kernel's text for `cpus` (ascending, without repeats): "0-3,8,10-11"; "" for none.
std::string cpu_list_text(const CpuList& cpus);

// Strips space, tab, line feed and carriage return from both ends, and nothing else.
std::string_view trim(std::string_view text) noexcept;

// Whole text as a base-10 signed 32-bit number: optional '-', digits only, in range.
std::optional<std::int32_t> parse_int(std::string_view text) noexcept;

// The value of one hex digit, either case; -1 for any other byte.
int hex_value(char c) noexcept;

// Sysfs hex attribute after trimming: optional 0x/0X prefix, hex digits only, fits 64 bits.
std::optional<std::uint64_t> parse_sysfs_hex(std::string_view text) noexcept;

// Sysfs decimal attribute after trimming: digits only, at least one, fits 64 bits.
std::optional<std::uint64_t> parse_sysfs_decimal(std::string_view text) noexcept;

// The most bytes of a name kept from any source (cpuinfo, sysfs, a database, a link's target):
// far longer than any real name, short enough that a hostile source costs nothing.
constexpr std::size_t kMaxNameBytes = 256;

// Text from a source that is not trusted to be well formed (a vendor library, a database file)
// made safe to show: cut at the first NUL and at `max_bytes`, with each invalid UTF-8 byte and
// each control character but tab (C0, DEL and C1) replaced by U+FFFD.
std::string clean_text(std::string_view bytes, std::size_t max_bytes);
