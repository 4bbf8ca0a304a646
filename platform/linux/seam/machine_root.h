#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/seam/nvml_seam.h"
#include "platform/linux/seam/text.h"

struct Recording;

// Everything a probe reads of one machine. Files are read under `dir`, which stands for "/": a
// test machine or a capture is a folder holding the proc/ and sys/ files it needs. The sources
// that are not files sit beside it; an empty one is a source that does not tell. The readers
// reach all of it through the functions below and those of file_read.h, directory.h and
// text_file.h, never around them, so that a recording sees every read.
struct MachineRoot {
    std::string dir = "/";
    // Paths resolve inside `dir`, and a link that leads out of it reads as missing: a folder
    // that came from elsewhere is not trusted to point only at itself.
    bool confined = false;
    // Total RAM, sysinfo(2); 0 when the kernel does not tell.
    std::function<std::uint64_t()> ram_bytes;
    // Asked only when cpuinfo gave no logical thread count; 0 when it cannot tell.
    std::function<unsigned()> hardware_threads;
    // The CPUs this process may run on; empty optional when unknown.
    std::function<std::optional<CpuList>()> affinity;
    // The file system type (statfs(2) f_type) at a path of the machine ("/sys/fs/cgroup");
    // empty optional when it cannot be asked.
    std::function<std::optional<long>(std::string_view absolute)> fs_type;
    // Who answers for the NVIDIA library.
    NvmlSeam nvml;
    // The name databases, which come with the system's packages rather than the machine, read
    // only by the inventory: the PCI ids database (the first of these that opens; none named:
    // the one DORED_PCI_IDS names when set, else the usual places), and libdrm's table of AMD
    // product names (empty: its usual place).
    std::vector<std::string> pci_ids_paths;
    std::string amdgpu_ids_path;
    // When set, every access of a probe through this root is noted there as well (recording.h).
    Recording* recording = nullptr;
};

// `absolute` ("/proc/cpuinfo") under the root; on the running machine the path itself, so that
// what is read and what an error names is the real path.
std::string root_path(const MachineRoot& root, std::string_view absolute);

// The sources that are not files, asked through here so that a recording sees them: what the
// source says, or its "does not tell" when the root has none.
std::uint64_t ask_ram_bytes(const MachineRoot& root);
unsigned ask_hardware_threads(const MachineRoot& root);
std::optional<CpuList> ask_affinity(const MachineRoot& root);
std::optional<long> ask_fs_type(const MachineRoot& root, std::string_view absolute);
