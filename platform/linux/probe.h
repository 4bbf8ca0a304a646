#pragma once

#include <optional>
#include <vector>

#include "core/export.h"
#include "core/hw_facts.h"
#include "platform/linux/cpu_inventory.h"
#include "platform/linux/cpuinfo.h"
#include "platform/linux/machine_root.h"

// One probe of a machine, with what a later stage needs of the files it read.
struct MachineReading {
    HwFacts facts;
    // cpuinfo's places, kept only when asked for; empty optional: not read here.
    std::optional<std::vector<CpuPlace>> cpu_places;
    // cpuinfo's names of the cores, fed the whole text; kept only when asked for.
    std::optional<CpuNameScan> cpu_names;
};

MachineReading read_machine(const MachineRoot& root, bool keep_cpu_places);

// The stages before the GPU stage: memory, the CPU counts and the thread-count guard; the GPU
// fields stay zero. cpuinfo is read once, also for its names when `keep_cpu_names`.
MachineReading read_memory_and_cpu(const MachineRoot& root, bool keep_cpu_places,
                                   bool keep_cpu_names = false);

HwFacts probe_hw_facts(const MachineRoot& root);

// Probe of the running machine. Throws std::filesystem::filesystem_error only when
// "/sys/class/drm" exists but cannot be read; every other missing source leaves zeros.
DORED_API HwFacts fill_hw_facts_platform();
