/*
 * Runs trim() on arbitrary bytes and checks that the result lies inside the input, has no blank at
 * either end, lost only blanks, stays the same when trimmed again and matches the slow reference
 * in oracle.h.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oracle.h"
#include "platform/linux/seam/text.h"

namespace {

bool all_blank(std::string_view text) {
    for (const char c : text) {
        if (!oracle::is_blank(c)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view kept = trim(text);

    // A view into the input itself, not a copy; compared as addresses so a stray view is caught.
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const auto at = reinterpret_cast<std::uintptr_t>(kept.data());
    FUZZ_CHECK(at >= start && at - start + kept.size() <= size);
    // For "  ab " begin is 2 and the kept size 2, so the cut parts checked are [0, 2) and [4, 5).
    const std::size_t begin = at - start;
    if (!kept.empty()) {
        FUZZ_CHECK(!oracle::is_blank(kept.front()));
        FUZZ_CHECK(!oracle::is_blank(kept.back()));
        FUZZ_CHECK(all_blank(text.substr(0, begin)));
        FUZZ_CHECK(all_blank(text.substr(begin + kept.size())));
    } else {
        FUZZ_CHECK(all_blank(text));
    }
    FUZZ_CHECK(trim(kept) == kept);
    // Compares characters, not addresses, so the reference's empty view matches any empty result.
    FUZZ_CHECK(kept == oracle::trim(text));
    return 0;
}
