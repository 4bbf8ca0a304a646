/*
 * Checks parse_sysfs_decimal on any bytes against the reference, and that an accepted value prints
 * back as the trimmed text's digits without leading zeros.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/seam/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_sysfs_decimal(text);
    FUZZ_CHECK(parsed == oracle::parse_sysfs_decimal(text));
    if (parsed) {
        FUZZ_CHECK(std::to_string(*parsed) == oracle::significant(oracle::trim(text)));
    }
    return 0;
}
