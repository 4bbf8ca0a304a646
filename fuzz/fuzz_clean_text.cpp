// Any bytes as a name from a source not trusted to be well formed: the cleaned text is the
// reference's (which decodes code points rather than checking byte ranges), valid UTF-8 without
// a control character (C0, DEL, C1), cleaned already, and the input itself when that was clean.
// The first byte picks the length bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/seam/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t max_bytes = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string cleaned = clean_text(text, max_bytes);
    FUZZ_CHECK(cleaned == oracle::clean_text(text, max_bytes));
    FUZZ_CHECK(oracle::clean_utf8(cleaned));
    // Each kept byte grows to three at most: one U+FFFD for one invalid byte.
    FUZZ_CHECK(cleaned.size() <= 3 * std::min(text.size(), max_bytes));
    FUZZ_CHECK(clean_text(cleaned, cleaned.size()) == cleaned);

    const std::string_view cut =
        text.substr(0, std::min(text.find('\0'), std::min(max_bytes, text.size())));
    if (oracle::clean_utf8(cut)) FUZZ_CHECK(cleaned == cut);
    return 0;
}
