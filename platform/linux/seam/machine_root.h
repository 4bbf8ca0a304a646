#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/sources/affinity.h"

// Everything a probe reads of one machine. Files are read under `dir`, which stands for "/":
// a test machine is a folder holding the proc/ and sys/ files it needs. The few sources that
// are not files of the machine sit beside it.
struct MachineRoot {
    std::string dir = "/";
    // Total RAM, sysinfo(2); 0 when the kernel does not tell.
    std::function<std::uint64_t()> ram_bytes;
    // Opened with dlopen, so a bare name goes through the loader's usual search.
    std::string nvml_library;
    // Asked only when cpuinfo gave no logical thread count.
    std::function<unsigned()> hardware_threads;
    // The CPUs this process may run on; empty optional when unknown.
    std::function<std::optional<CpuList>()> affinity;
    // The file system type (statfs(2) f_type) of a path already under `dir`; empty optional
    // when it cannot be asked.
    std::function<std::optional<long>(const std::string& path)> fs_type;
    // The name databases, which come with the system's packages rather than the machine, read
    // only by the inventory: the PCI ids database (the first of these that opens; none named:
    // the one DORED_PCI_IDS names when set, else the usual places), and libdrm's table of AMD
    // product names (empty: its usual place).
    std::vector<std::string> pci_ids_paths;
    std::string amdgpu_ids_path;
};

// The running machine: "/" and the kernel's, the loader's and the standard library's answers,
// and the system's own databases.
MachineRoot linux_machine_root();

// The running machine's non-file sources over the files under `dir`.
MachineRoot machine_at(std::string dir);

// `absolute` ("/proc/cpuinfo") under the root; on the running machine the path itself, so that
// what is read and what an error names is the real path.
std::string root_path(const MachineRoot& root, std::string_view absolute);
