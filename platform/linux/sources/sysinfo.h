#pragma once

#include <cstdint>

// Total RAM from sysinfo(2); 0 when the call fails.
std::uint64_t read_ram_bytes() noexcept;

// totalram x mem_unit in unsigned 64-bit arithmetic, wrapping like the kernel's own types would.
std::uint64_t ram_bytes_from(unsigned long totalram, unsigned int mem_unit) noexcept;
