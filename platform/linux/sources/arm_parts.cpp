/*
 * Turns the numeric implementer and part codes of an ARM CPU into names by linear search over two
 * constant tables. The two lookups are independent, so a maker can be known while its core is not.
 * Both return views of string literals, which stay valid for the whole program and need no
 * allocation.
 */
#include "platform/linux/sources/arm_parts.h"

namespace {

struct Named {
    std::uint32_t code;
    std::string_view name;
};

// A part number means something only together with its implementer, so the two form the key: 0x001
// is listed under 0x46 as "A64FX" and under no other implementer.
struct Part {
    std::uint32_t implementer;
    std::uint32_t part;
    std::string_view name;
};

// Implementer codes as the Arm Architecture Reference Manual lists them for MIDR_EL1.
constexpr Named kImplementers[] = {
    {0x41, "ARM"},     {0x42, "Broadcom"},  {0x43, "Cavium"},   {0x44, "DEC"},
    {0x46, "FUJITSU"}, {0x48, "HiSilicon"}, {0x49, "Infineon"}, {0x4d, "Motorola/Freescale"},
    {0x4e, "NVIDIA"},  {0x50, "APM"},       {0x51, "Qualcomm"}, {0x56, "Marvell"},
    {0x69, "Intel"},   {0xc0, "Ampere"},
};

// Part numbers from each core's Technical Reference Manual (the MIDR_EL1 PartNum field) and,
// for other implementers, their own published MIDR values.
constexpr Part kParts[] = {
    // Arm
    {0x41, 0xb02, "ARM11 MPCore"},
    {0x41, 0xb36, "ARM1136"},
    {0x41, 0xb56, "ARM1156"},
    {0x41, 0xb76, "ARM1176"},
    {0x41, 0xc05, "Cortex-A5"},
    {0x41, 0xc07, "Cortex-A7"},
    {0x41, 0xc08, "Cortex-A8"},
    {0x41, 0xc09, "Cortex-A9"},
    {0x41, 0xc0d, "Cortex-A17"},  // first released as Cortex-A12
    {0x41, 0xc0f, "Cortex-A15"},
    {0x41, 0xc0e, "Cortex-A17"},
    {0x41, 0xc14, "Cortex-R4"},
    {0x41, 0xc15, "Cortex-R5"},
    {0x41, 0xc17, "Cortex-R7"},
    {0x41, 0xc18, "Cortex-R8"},
    {0x41, 0xc20, "Cortex-M0"},
    {0x41, 0xc21, "Cortex-M1"},
    {0x41, 0xc23, "Cortex-M3"},
    {0x41, 0xc24, "Cortex-M4"},
    {0x41, 0xc27, "Cortex-M7"},
    {0x41, 0xc60, "Cortex-M0+"},
    {0x41, 0xd01, "Cortex-A32"},
    {0x41, 0xd02, "Cortex-A34"},
    {0x41, 0xd03, "Cortex-A53"},
    {0x41, 0xd04, "Cortex-A35"},
    {0x41, 0xd05, "Cortex-A55"},
    {0x41, 0xd06, "Cortex-A65"},
    {0x41, 0xd07, "Cortex-A57"},
    {0x41, 0xd08, "Cortex-A72"},
    {0x41, 0xd09, "Cortex-A73"},
    {0x41, 0xd0a, "Cortex-A75"},
    {0x41, 0xd0b, "Cortex-A76"},
    {0x41, 0xd0c, "Neoverse-N1"},
    {0x41, 0xd0d, "Cortex-A77"},
    {0x41, 0xd0e, "Cortex-A76AE"},
    {0x41, 0xd13, "Cortex-R52"},
    {0x41, 0xd20, "Cortex-M23"},
    {0x41, 0xd21, "Cortex-M33"},
    {0x41, 0xd40, "Neoverse-V1"},
    {0x41, 0xd41, "Cortex-A78"},
    {0x41, 0xd42, "Cortex-A78AE"},
    {0x41, 0xd43, "Cortex-A65AE"},
    {0x41, 0xd44, "Cortex-X1"},
    {0x41, 0xd46, "Cortex-A510"},
    {0x41, 0xd47, "Cortex-A710"},
    {0x41, 0xd48, "Cortex-X2"},
    {0x41, 0xd49, "Neoverse-N2"},
    {0x41, 0xd4a, "Neoverse-E1"},
    {0x41, 0xd4b, "Cortex-A78C"},
    {0x41, 0xd4c, "Cortex-X1C"},
    {0x41, 0xd4d, "Cortex-A715"},
    {0x41, 0xd4e, "Cortex-X3"},
    {0x41, 0xd4f, "Neoverse-V2"},
    {0x41, 0xd80, "Cortex-A520"},
    {0x41, 0xd81, "Cortex-A720"},
    {0x41, 0xd82, "Cortex-X4"},
    // Fujitsu
    {0x46, 0x001, "A64FX"},
    // NVIDIA
    {0x4e, 0x004, "Carmel"},
    // Ampere
    {0xc0, 0xac3, "Ampere-1"},
    {0xc0, 0xac4, "Ampere-1a"},
};

}  // namespace

std::string_view arm_implementer_name(std::uint32_t implementer) noexcept {
    for (const Named& entry : kImplementers) {
        if (entry.code == implementer) return entry.name;
    }
    // The default view has a null data pointer, so callers should test empty() before handing
    // data() to anything that expects a C string.
    return {};
}

// Needs no earlier call to arm_implementer_name. For implementer 0x51 that function gives
// "Qualcomm", while this one gives an empty view for every part, as kParts has no row with that
// code.
std::string_view arm_part_name(std::uint32_t implementer, std::uint32_t part) noexcept {
    for (const Part& entry : kParts) {
        // Both fields must match, so the order of the rows matters only if a pair were listed
        // twice, when the first would win. Names are not unique: 0xc0d and 0xc0e under 0x41 both
        // give "Cortex-A17", so a name cannot be turned back into one part number.
        if (entry.implementer == implementer && entry.part == part) return entry.name;
    }
    return {};
}
