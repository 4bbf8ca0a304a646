/*
 * Makes one pass over the machine and shares its readings among the answers. RAM, the CPU counts
 * and the GPU choice come first, because the available and usable views take those facts as input.
 * The cgroup limits and the CPU topology are held in locals, so the later steps work from one
 * reading. The GPU walk is kept until the end, where the inventory consumes it.
 */
#include "platform/linux/stages/probe.h"

#include <utility>

#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/meminfo.h"
#include "platform/linux/sources/topology.h"
#include "platform/linux/stages/gpu_select.h"
#include "platform/linux/stages/gpu_walk.h"
#include "platform/linux/stages/running_machine.h"

Probe probe_machine(const MachineRoot& root, ProbeAsk ask) {
    const bool usable = ask.has(ProbePart::Usable);
    const bool inventory = ask.has(ProbePart::Inventory);
    const bool available = ask.has(ProbePart::Available);
    // Pressure asked for without Available is dropped here: no pressure is read and
    // probe.available stays empty.
    const bool pressure = available && ask.has(ProbePart::Pressure);
    Probe probe;
    HwFacts& facts = probe.facts;
    facts.ram_bytes = ask_ram_bytes(root);

    CpuinfoAsk cpuinfo_ask;
    if (usable) cpuinfo_ask = cpuinfo_ask | CpuinfoPart::Places;
    if (inventory) cpuinfo_ask = cpuinfo_ask | CpuinfoPart::Names;
    CpuinfoReading cpuinfo = read_cpuinfo_pass(root, cpuinfo_ask);
    facts.physical_cores = cpuinfo.counts.physical_cores;
    facts.logical_threads = cpuinfo.counts.logical_threads;
    // The standard library's count is asked only here, at most once.
    if (facts.logical_threads < 1) {
        facts.logical_threads = static_cast<std::int32_t>(ask_hardware_threads(root));
    }

    GpuAsk gpu_ask;
    if (inventory) gpu_ask = gpu_ask | GpuPart::Devices;
    if (available) gpu_ask = gpu_ask | GpuPart::MemoryUse;
    GpuWalk gpus = walk_gpus(root, gpu_ask);
    // Has to come before probe_usable_facts, which copies the facts as they stand at that moment.
    select_gpu(gpus.cards.candidates, facts);

    CpuTopology topology;
    if (usable || available) {
        const CgroupLimits limits = read_cgroup_limits(
            root,
            CgroupAsk().with(CgroupPart::Headroom, available).with(CgroupPart::Pressure, pressure));
        // meminfo right after the cgroups' usage, so that the two figures are of one moment.
        if (available) {
            probe.available = available_from(read_meminfo(root), facts.ram_bytes, limits, gpus);
            if (pressure) {
                probe.available->pressure =
                    PressureNow{read_pressure(root, "/proc/pressure/", ""), limits.pressure};
            }
        }
        if (usable) {
            probe.usable = probe_usable_facts(facts, cpuinfo.places, root, topology, limits);
        }
    }
    if (inventory) {
        // Copied, because the next line moves the whole walk into inventory_from; the other branch
        // has no later reader of the candidates and can move them.
        probe.gpu_candidates = gpus.cards.candidates;
        probe.inventory = inventory_from(std::move(cpuinfo.names), std::move(gpus), root, topology);
    } else {
        probe.gpu_candidates = std::move(gpus.cards.candidates);
    }
    return probe;
}

HwFacts fill_hw_facts_platform() {
    return probe_machine(linux_machine_root(), {}).facts;
}
