/*
 * Writes a small sysfs-like CPU tree to disk for the topology benchmark: the online list first,
 * then a package and a core number per CPU. It stops at the first failure and leaves what it has
 * written for the caller to remove.
 */
#include "synthetic_topology.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// The parent folder must exist already; a failed open leaves the stream in a failed state, which
// the final test reports.
bool put(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

bool write_synthetic_topology(const std::string& root, int cpus) {
    const int cores_total = std::max(1, cpus / 2);
    const int packages = cpus <= 64 ? 1 : (cpus <= 256 ? 2 : 8);
    const int cores_per_package = std::max(1, cores_total / packages);
    const std::filesystem::path base = std::filesystem::path(root) / "devices/system/cpu";
    std::error_code error;
    std::filesystem::create_directories(base, error);
    // Needs at least one CPU, as the range ends at cpus - 1: 8 gives "0-7".
    if (error || !put(base / "online", "0-" + std::to_string(cpus - 1) + "\n")) return false;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        // Core numbers restart in each package, so only the pair names a core: of 1024 CPUs, CPU
        // 600 is core 24 of package 1.
        const int core_index = cpu % cores_total;
        const auto dir = base / ("cpu" + std::to_string(cpu)) / "topology";
        std::filesystem::create_directories(dir, error);
        if (error ||
            !put(dir / "physical_package_id",
                 std::to_string(core_index / cores_per_package) + "\n") ||
            !put(dir / "core_id", std::to_string(core_index % cores_per_package) + "\n")) {
            return false;
        }
    }
    return true;
}
