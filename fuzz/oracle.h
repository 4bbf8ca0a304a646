#pragma once

// Slow reference parsers the harnesses compare the production ones against. They take other
// routes on purpose (C library conversions, 128-bit sums, searches over character sets), so one
// mistake is unlikely to sit in both.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Names the broken property on stderr, then stops the run so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

namespace oracle {

inline constexpr std::string_view kBlanks{" \t\n\r", 4};
inline constexpr std::string_view kDecimalDigits{"0123456789"};
inline constexpr std::string_view kHexDigits{"0123456789abcdefABCDEF"};

// Sizes of pieces to feed a text in, as a file comes in reads: single bytes, small odd sizes that
// cut keys and values anywhere, about half, and one drawn from the text's own bytes, so that the
// fuzzer moves the cuts as it changes the text.
inline std::vector<std::size_t> piece_sizes(std::string_view text) {
    std::size_t drawn = text.size();
    for (const char c : text)
        drawn = drawn * 131 + static_cast<unsigned char>(c);
    return {1, 2, 5, text.size() / 2 + 1, 1 + drawn % 97};
}

inline bool is_blank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

inline std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// At least one character, every one from `set`.
inline bool only(std::string_view text, std::string_view set) {
    return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

// Digits without their leading zeros; "0" when nothing else is left.
inline std::string significant(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

inline std::optional<std::int32_t> parse_int(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (!only(text, kDecimalDigits)) return std::nullopt;
    const std::string digits = significant(text);
    if (digits.size() > 10) return std::nullopt;  // beyond any 32-bit magnitude
    const long long value = std::strtoll(((negative ? "-" : "") + digits).c_str(), nullptr, 10);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The digits of an accepted hex attribute, prefix dropped.
inline std::string_view hex_digits(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    return text;
}

inline std::optional<std::uint64_t> parse_sysfs_hex(std::string_view text) {
    const std::string_view digits = hex_digits(text);
    if (!only(digits, kHexDigits)) return std::nullopt;
    const std::string kept = significant(digits);
    if (kept.size() > 16) return std::nullopt;
    return std::strtoull(kept.c_str(), nullptr, 16);
}

inline std::optional<std::uint64_t> parse_sysfs_decimal(std::string_view text) {
    text = trim(text);
    if (!only(text, kDecimalDigits)) return std::nullopt;
    __extension__ using Wide = unsigned __int128;
    Wide value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<Wide>(c - '0');
        if (value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// The code point of the well-formed UTF-8 sequence at `at` and its length; a length of 0 when
// the bytes there are no such sequence (cut, overlong, a surrogate, past U+10FFFF).
struct Decoded {
    std::uint32_t code = 0;
    std::size_t length = 0;
};

inline Decoded decode_utf8(std::string_view s, std::size_t at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    std::size_t length = 0;  // no lead byte: a continuation byte, or 0xf8 and up
    if (lead < 0x80) {
        length = 1;
    } else if (lead >= 0xc0 && lead < 0xe0) {
        length = 2;
    } else if (lead >= 0xe0 && lead < 0xf0) {
        length = 3;
    } else if (lead >= 0xf0 && lead < 0xf8) {
        length = 4;
    }
    if (length == 0 || at + length > s.size()) return {};
    std::uint32_t code = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[at + k]);
        if ((next & 0xc0) != 0x80) return {};
        code = code << 6 | (next & 0x3fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return {};
    return {code, length};
}

// C0 but tab, DEL and C1.
inline bool is_control(std::uint32_t code) {
    return (code < 0x20 && code != '\t') || (code >= 0x7f && code <= 0x9f);
}

// Valid UTF-8 without a control character.
inline bool clean_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_utf8(s, i);
        if (d.length == 0 || is_control(d.code)) return false;
        i += d.length;
    }
    return true;
}

// Text made safe to show: cut at the first NUL and at `max_bytes`; each byte that starts no
// well-formed sequence, and each control character, becomes U+FFFD.
inline std::string clean_text(std::string_view bytes, std::size_t max_bytes) {
    const std::size_t nul = bytes.find('\0');
    bytes = bytes.substr(0, nul < max_bytes ? nul : max_bytes);
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_utf8(bytes, i);
        if (d.length == 0 || is_control(d.code)) {
            out += "\uFFFD";
            i += d.length == 0 ? 1 : d.length;
        } else {
            out.append(bytes.substr(i, d.length));
            i += d.length;
        }
    }
    return out;
}

}  // namespace oracle
