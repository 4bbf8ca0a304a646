#pragma once

#include <string>

#include "platform/linux/seam/machine_root.h"

// The running machine: "/" and the kernel's, the loader's and the standard library's answers
// (sysinfo(2), sched_getaffinity(2), statfs(2), the NVIDIA library by its usual name), and the
// system's own name databases.
MachineRoot linux_machine_root();

// The running machine's sources that are not files, over the files under `dir`.
MachineRoot machine_at(std::string dir);
