#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// CPU numbers in ascending order.
using CpuList = std::vector<std::int32_t>;

// The CPUs this process may run on (sched_getaffinity), sized for any CPU count the kernel
// supports; empty optional when the kernel refuses to tell.
std::optional<CpuList> read_affinity_cpus();

// A kernel CPU list such as "0-3,8,10-11" (the format of .../cpu/online), ascending and without
// repeats; empty optional when malformed or when a number is beyond any real machine.
std::optional<CpuList> parse_cpu_list(std::string_view text);
