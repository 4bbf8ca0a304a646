/*
 * Builds the MachineRoot whose members put questions to the running system. The second builder
 * starts from the first and replaces only the directory and the base for statfs, so RAM, the
 * thread count and affinity are still the running machine's.
 */
#include "platform/linux/stages/running_machine.h"

#include <sys/statfs.h>

#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/sources/sysinfo.h"

namespace {

unsigned standard_hardware_threads() {
    return std::thread::hardware_concurrency();
}

// statfs(2) of a machine path, which lies under `base` on this system.
std::function<std::optional<long>(std::string_view)> statfs_under(std::string base) {
    // The lambda owns its copy of base, so it stays valid after this function returns.
    return [base = std::move(base)](std::string_view absolute) -> std::optional<long> {
        struct statfs fs{};
        // Plain joining: base "/tmp/m" and "/sys/fs/cgroup" give "/tmp/m/sys/fs/cgroup".
        const std::string path = base + std::string(absolute);
        if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
        return static_cast<long>(fs.f_type);
    };
}

}  // namespace

MachineRoot linux_machine_root() {
    MachineRoot root;
    root.ram_bytes = read_ram_bytes;
    root.hardware_threads = standard_hardware_threads;
    root.affinity = read_affinity_cpus;
    root.fs_type = statfs_under("");
    root.nvml.library = kNvmlLibrary;
    return root;
}

MachineRoot machine_at(std::string dir) {
    MachineRoot root = linux_machine_root();
    root.dir = std::move(dir);
    // Must follow the assignment of root.dir, from which root_path builds the base.
    root.fs_type = statfs_under(root_path(root, ""));
    return root;
}
