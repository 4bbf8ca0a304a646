#pragma once

#include <cstdint>
#include <string>

#include "core/export.h"

enum class GpuKind : std::uint8_t {
    None = 0,
    Integrated = 1,
    Unified = 2,  // Apple Silicon class; never produced on Linux
    Discrete = 3,
};

// Numeric order is the order of strength: caps take the smaller value, floors the larger.
enum class Dored : std::uint8_t {
    Mini = 0,
    User = 1,
    Developer = 2,
    Workstation = 3,
    Rig = 4,
};

struct HwFacts {
    std::uint64_t ram_bytes = 0;
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
    GpuKind gpu_kind = GpuKind::None;
    std::uint64_t vram_bytes = 0;
    bool has_discrete_gpu = false;
    bool is_apple_silicon = false;
    bool is_intel_arc = false;
};

struct DoredResult {
    Dored dored = Dored::Mini;
    std::string reason;
};

// Word for a caste; "Unknown" for any byte value that is not one. Static storage, never null.
DORED_API const char* dored_name(Dored d) noexcept;
