#pragma once

#include <cstdint>
#include <string_view>

// The maker named by the implementer code of an ARM CPU's MIDR ("CPU implementer" in
// /proc/cpuinfo); empty when the code is not listed.
std::string_view arm_implementer_name(std::uint32_t implementer) noexcept;

// The core named by an implementer and part number ("CPU part"), written as lscpu writes it
// ("Cortex-A55", "Neoverse-N1"); empty when the part is not listed.
std::string_view arm_part_name(std::uint32_t implementer, std::uint32_t part) noexcept;
