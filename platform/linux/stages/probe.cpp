#include "platform/linux/stages/probe.h"

#include <utility>

#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/meminfo.h"
#include "platform/linux/stages/gpu_select.h"
#include "platform/linux/stages/gpu_walk.h"

Probe probe_machine(const MachineRoot& root, ProbeAsk ask) {
    Probe probe;
    HwFacts& facts = probe.facts;
    facts.ram_bytes = root.ram_bytes();

    const CpuinfoAsk cpuinfo_ask =
        CpuinfoAsk{}.with(CpuinfoPart::Places, ask.usable).with(CpuinfoPart::Names, ask.inventory);
    CpuinfoReading cpuinfo =
        read_cpuinfo_pass(root_path(root, "/proc/cpuinfo").c_str(), cpuinfo_ask);
    facts.physical_cores = cpuinfo.counts.physical_cores;
    facts.logical_threads = cpuinfo.counts.logical_threads;
    // The standard library's count is asked only here, at most once.
    if (facts.logical_threads < 1) {
        facts.logical_threads = static_cast<std::int32_t>(root.hardware_threads());
    }

    GpuWalk gpus = walk_gpus(root, GpuAsk{ask.inventory, ask.available});
    select_gpu(gpus.cards.candidates, facts);

    if (ask.usable || ask.available) {
        const CgroupLimits limits = read_cgroup_limits(root, CgroupAsk{ask.available});
        // meminfo right after the cgroups' usage, so that the two figures are of one moment.
        if (ask.available) {
            probe.available =
                available_from(read_meminfo(root), limits.memory_headroom_bytes, gpus);
        }
        if (ask.usable) probe.usable = probe_usable_facts(facts, cpuinfo.places, root, limits);
    }
    if (ask.inventory) {
        probe.gpu_candidates = gpus.cards.candidates;
        probe.inventory = inventory_from(std::move(cpuinfo.names), std::move(gpus), root);
    } else {
        probe.gpu_candidates = std::move(gpus.cards.candidates);
    }
    return probe;
}

HwFacts fill_hw_facts_platform() {
    return probe_machine(linux_machine_root(), {}).facts;
}
