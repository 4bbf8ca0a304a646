/*
 * Builds a hardware reading in two stages, memory and CPU counts first, then the GPU. The outer
 * functions wrap the inner ones, so both stages fill the same facts. The files and the NVML
 * library are reached through the given root, and only the last function supplies the running
 * machine's.
 */
#include "platform/linux/probe.h"

#include <utility>

#include "platform/linux/gpu.h"
#include "platform/linux/line_reader.h"
#include "platform/linux/nvml.h"

MachineReading read_memory_and_cpu(const MachineRoot& root, bool keep_cpu_places,
                                   bool keep_cpu_names) {
    MachineReading reading;
    HwFacts& facts = reading.facts;
    facts.ram_bytes = root.ram_bytes();

    CpuinfoScan scan;
    scan.keep_places = keep_cpu_places;
    const std::string cpuinfo = root_path(root, "/proc/cpuinfo");
    if (keep_cpu_names) {
        // procfs makes the text anew on every read, at a cost that grows with the CPUs.
        CpuNameScan names;
        LineSplitter lines(kCpuinfoMaxLine);
        auto on_line = [&names](std::string_view line) { names.line(line); };
        // One read serves both consumers: the scan takes the counts while each piece is also cut
        // into lines for the names.
        feed_cpuinfo_file(scan, cpuinfo.c_str(),
                          [&](std::string_view piece) { lines.feed(piece, on_line); });
        lines.finish(on_line);
        reading.cpu_names = std::move(names);
    } else {
        feed_cpuinfo_file(scan, cpuinfo.c_str());
    }
    // A fallback of 0 defers the standard library's count to the guard below, where it is
    // asked at most once.
    const CpuCounts cpu = finish_cpuinfo(scan, 0);
    facts.physical_cores = cpu.physical_cores;
    facts.logical_threads = cpu.logical_threads;
    if (facts.logical_threads < 1) {
        facts.logical_threads = static_cast<std::int32_t>(root.hardware_threads());
    }
    // Moved out only after finish_cpuinfo has used the scan, which would otherwise reach it
    // stripped of its places.
    if (keep_cpu_places) reading.cpu_places = std::move(scan.places);
    return reading;
}

MachineReading read_machine(const MachineRoot& root, bool keep_cpu_places) {
    MachineReading reading = read_memory_and_cpu(root, keep_cpu_places);
    std::vector<GpuCandidate> candidates = scan_drm_gpus(root_path(root, "/sys/class/drm"));
    // Must come before the selection, which works from the candidates as they stand.
    apply_nvml_memory(candidates, root.nvml_library.c_str());
    select_gpu(candidates, reading.facts);
    return reading;
}

HwFacts probe_hw_facts(const MachineRoot& root) {
    return read_machine(root, false).facts;
}

HwFacts fill_hw_facts_platform() {
    return probe_hw_facts(linux_machine_root());
}
