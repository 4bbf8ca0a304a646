/*
 * Checks parse_int on any bytes against the reference parser, then prints an accepted value back
 * and compares it with the text's digits.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/seam/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_int(text);
    FUZZ_CHECK(parsed == oracle::parse_int(text));
    if (parsed) {
        // Printed back, only leading zeros and the sign of a zero may differ.
        const bool negative = text.front() == '-';
        const std::string digits = oracle::significant(text.substr(negative ? 1 : 0));
        // "-007" expects "-7", but "-0" expects "0", since an integer zero prints no sign.
        const std::string expected = (negative && digits != "0" ? "-" : "") + digits;
        FUZZ_CHECK(std::to_string(*parsed) == expected);
    }
    return 0;
}
