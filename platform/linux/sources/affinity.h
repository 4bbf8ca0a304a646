#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/seam/machine_root.h"

// The CPUs this process may run on (sched_getaffinity), sized for any CPU count the kernel
// supports; empty optional when the kernel refuses to tell.
std::optional<CpuList> read_affinity_cpus();
