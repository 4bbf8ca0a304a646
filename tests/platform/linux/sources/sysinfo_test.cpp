#include "platform/linux/sources/sysinfo.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

TEST(RamBytes, TotalTimesUnitInSixtyFourBits) {
    const struct {
        unsigned long totalram;
        unsigned int mem_unit;
        std::uint64_t bytes;
    } cases[] = {
        {16, 1, 16},
        {3, 4096, 12288},
        // Large units: the product, computed in 64 bits rather than in the kernel's types.
        {std::uint64_t{1} << 24, 1u << 12, std::uint64_t{1} << 36},
        {ULONG_MAX, 2, ~std::uint64_t{0} - 1},  // wraps, unchecked
        {0, 4096, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ram_bytes_from(c.totalram, c.mem_unit), c.bytes)
            << c.totalram << " x " << c.mem_unit;
    }
}

}  // namespace
