#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/gpu.h"

// Loaded by bare name so the dynamic loader's usual search applies.
constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// Largest memory total of any device the library reports; 0 when it cannot tell.
// Loads (binding every symbol at once), initialises, shuts down and unloads the library within
// the call. Asks at most 1024 devices; whatever a library call throws counts as its failure.
std::uint64_t nvml_max_memory_total(const char* library = kNvmlLibrary);

// Gives every NVIDIA candidate the largest total; loads nothing without one.
void apply_nvml_memory(std::vector<GpuCandidate>& candidates, const char* library = kNvmlLibrary);

// The same for a total already asked: every NVIDIA candidate becomes discrete with at least
// `max_total` bytes; 0 changes nothing.
void apply_nvml_total(std::vector<GpuCandidate>& candidates, std::uint64_t max_total) noexcept;
