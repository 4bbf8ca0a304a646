#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/seam/machine_root.h"

// Far above the one page a sysfs attribute can hold, and above the small procfs files too.
constexpr std::size_t kMaxTextFileBytes = std::size_t{1} << 20;

// The bytes of a small regular file of the machine, as stored, read without blocking. Empty
// optional when it cannot be opened, is not a regular file (a FIFO, a device, a directory) or
// holds more than kMaxTextFileBytes. A read error part-way keeps what was read before it.
// Throws std::bad_alloc on memory exhaustion (ENOMEM included) and
// std::filesystem::filesystem_error naming the file when no descriptor is left (EMFILE, ENFILE).
std::optional<std::string> read_text_file(const MachineRoot& root, std::string_view absolute);

// A sysfs attribute holding a hexadecimal number ("vendor", "device"). Throws as read_text_file.
std::optional<std::uint64_t> read_sysfs_hex(const MachineRoot& root, std::string_view absolute);
