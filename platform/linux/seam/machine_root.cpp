#include "platform/linux/seam/machine_root.h"

#include <sys/statfs.h>

#include <thread>
#include <utility>

#include "platform/linux/sources/nvml.h"
#include "platform/linux/sources/sysinfo.h"

namespace {

unsigned standard_hardware_threads() {
    return std::thread::hardware_concurrency();
}

std::optional<long> statfs_type(const std::string& path) {
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<long>(fs.f_type);
}

}  // namespace

MachineRoot linux_machine_root() {
    MachineRoot root;
    root.ram_bytes = read_ram_bytes;
    root.nvml_library = kNvmlLibrary;
    root.hardware_threads = standard_hardware_threads;
    root.affinity = read_affinity_cpus;
    root.fs_type = statfs_type;
    return root;
}

MachineRoot machine_at(std::string dir) {
    MachineRoot root = linux_machine_root();
    root.dir = std::move(dir);
    return root;
}

std::string root_path(const MachineRoot& root, std::string_view absolute) {
    std::string_view dir = root.dir;
    while (!dir.empty() && dir.back() == '/')
        dir.remove_suffix(1);
    std::string path(dir);
    path += absolute;
    return path;
}
