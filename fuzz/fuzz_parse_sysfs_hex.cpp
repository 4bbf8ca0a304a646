/*
 * Checks parse_sysfs_hex on any bytes against the reference, then prints an accepted value back in
 * hexadecimal and compares it with the text's digits.
 */
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/seam/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_sysfs_hex(text);
    FUZZ_CHECK(parsed == oracle::parse_sysfs_hex(text));
    if (parsed) {
        // Printed back, only the prefix, letter case and leading zeros may differ.
        std::string expected = oracle::significant(oracle::hex_digits(text));
        // std::hex prints lower case without a prefix, so the expected digits are lowered to
        // match: "FF" becomes "ff".
        for (char& c : expected)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::ostringstream printed;
        printed << std::hex << *parsed;
        FUZZ_CHECK(printed.str() == expected);
    }
    return 0;
}
