#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The file's bytes as stored; empty optional only when it cannot be opened.
std::optional<std::string> read_text_file(const std::string& path);

// A sysfs attribute holding a hexadecimal number ("vendor", "device").
std::optional<std::uint64_t> read_sysfs_hex(const std::string& path);
