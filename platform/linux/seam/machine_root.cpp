/*
 * Puts machine paths under the root's folder and asks the sources that are not files. Each ask
 * function calls its source, or takes the "does not tell" value when the source is empty, and
 * copies the result into the recording if there is one.
 */
#include "platform/linux/seam/machine_root.h"

#include "platform/linux/seam/recording.h"

std::string root_path(const MachineRoot& root, std::string_view absolute) {
    std::string_view dir = root.dir;
    // "/" shrinks to nothing, so "/proc/cpuinfo" stays itself, while "/tmp/m/" gives
    // "/tmp/m/proc/cpuinfo".
    while (!dir.empty() && dir.back() == '/')
        dir.remove_suffix(1);
    std::string path(dir);
    path += absolute;
    return path;
}

std::uint64_t ask_ram_bytes(const MachineRoot& root) {
    const std::uint64_t bytes = root.ram_bytes ? root.ram_bytes() : 0;
    if (root.recording != nullptr) root.recording->ram_bytes = bytes;
    return bytes;
}

unsigned ask_hardware_threads(const MachineRoot& root) {
    const unsigned threads = root.hardware_threads ? root.hardware_threads() : 0;
    if (root.recording != nullptr) root.recording->hardware_threads = threads;
    return threads;
}

std::optional<CpuList> ask_affinity(const MachineRoot& root) {
    std::optional<CpuList> cpus = root.affinity ? root.affinity() : std::nullopt;
    if (root.recording != nullptr) {
        // Tells an unknown affinity from one nobody asked for.
        root.recording->affinity_asked = true;
        root.recording->affinity = cpus;
    }
    return cpus;
}

std::optional<long> ask_fs_type(const MachineRoot& root, std::string_view absolute) {
    const std::optional<long> type = root.fs_type ? root.fs_type(absolute) : std::nullopt;
    if (root.recording != nullptr) root.recording->fs_types[std::string(absolute)] = type;
    return type;
}
