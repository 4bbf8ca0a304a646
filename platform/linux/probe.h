#pragma once

#include "core/export.h"
#include "core/hw_facts.h"

// Where one probe reads from. The exported probe uses the machine's fixed sources; tests point
// these elsewhere.
struct ProbeSources {
    const char* cpuinfo_path;
    const char* drm_root;
    const char* nvml_library;
    // Asked only when the logical thread count is still unknown.
    unsigned (*hardware_threads)();
};

ProbeSources linux_probe_sources() noexcept;

HwFacts probe_hw_facts(const ProbeSources& sources);

// The stages before the GPU stage: memory, the CPU counts and the thread-count guard; the GPU
// fields stay zero.
HwFacts probe_memory_and_cpu(const ProbeSources& sources);

// Probe of the running machine. Throws std::filesystem::filesystem_error only when
// "/sys/class/drm" exists but cannot be read; every other missing source leaves zeros.
DORED_API HwFacts fill_hw_facts_platform();
