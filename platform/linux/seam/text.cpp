/*
 * Parses numbers and CPU lists strictly and cleans free text. The number parsers give nullopt for
 * anything but a complete number in range, so nothing is clamped or read in part. The two sysfs
 * parsers and parse_cpu_list trim blanks first, while parse_int refuses them. cpu_list_text is the
 * reverse of parse_cpu_list, and clean_text uses utf8_sequence and is_control to turn arbitrary
 * bytes into well-formed UTF-8 with no control character but tab.
 */
#include "platform/linux/seam/text.h"

#include <algorithm>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is a view into the caller's text and lives no longer than that text. A text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::optional<std::int32_t> parse_int(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Refuses a lone minus sign as well as an empty text. A plus sign fails in the loop, as any
    // other non-digit does.
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude in 64 bits; stop as soon as it cannot fit any more.
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kLimit) return std::nullopt;
    }
    // The magnitude may be 2147483648 here, which fits only with the minus sign: "-2147483648" is
    // accepted and "2147483648" is not.
    if (negative) return static_cast<std::int32_t>(-magnitude);
    if (magnitude == kLimit) return std::nullopt;
    return static_cast<std::int32_t>(magnitude);
}

std::optional<std::uint64_t> parse_sysfs_hex(std::string_view text) noexcept {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    // The prefix is optional, but "0x" with no digit after it is refused.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        if (text.empty()) return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        // Tests the top four bits before they would be shifted out. Leading zeros leave them
        // clear, so only significant digits count towards the sixteen that fit.
        if (value >> 60 != 0) return std::nullopt;  // a further digit would need more than 64 bits
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::uint64_t> parse_sysfs_decimal(std::string_view text) noexcept {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test value * 10 + digit > kMax, rearranged so that it cannot overflow itself. At
        // 1844674407370955161 a further 5 gives the largest value and passes, while a 6 is
        // refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Needs at least one byte, which the loop in clean_text ensures.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    // 0xc0 and 0xc1 could start only overlong forms, so they give 0, as do stray continuation
    // bytes and leads above 0xf4.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // Narrowing the second byte refuses overlong forms after 0xe0 and 0xf0, and code points
        // past U+10FFFF after 0xf4.
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    }
    return length;
}

// A control character other than tab: C0, DEL, or C1 (U+0080 to U+009F, whose U+009B starts
// a terminal's control sequence as ESC [ does), given a well-formed sequence.
bool is_control(std::string_view sequence) {
    const auto first = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return (first < 0x20 && first != '\t') || first == 0x7f;
    return first == 0xc2 && static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

}  // namespace

std::string clean_text(std::string_view bytes, std::size_t max_bytes) {
    // Cuts at the first NUL or at max_bytes, whichever comes first. A cut inside a character
    // leaves an incomplete sequence, whose bytes each become a U+FFFD.
    bytes = bytes.substr(0, std::min(bytes.find('\0'), max_bytes));
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence(bytes);
        // An invalid byte, or a control character whatever its length, becomes one U+FFFD.
        if (length == 0 || is_control(bytes.substr(0, length))) {
            out += "\xef\xbf\xbd";
            // An invalid byte has length 0 but must still be consumed, or the loop would not end.
            bytes.remove_prefix(std::max<std::size_t>(length, 1));
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::optional<CpuList> parse_cpu_list(std::string_view text) {
    text = trim(text);
    CpuList cpus;
    if (text.empty()) return cpus;  // the kernel writes an empty line for an empty set
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        // Without a dash the whole item is one number and serves as both ends. "0-3,8" gives 0, 1,
        // 2, 3, 8, while "-1" has nothing before its dash and is refused.
        const auto first = parse_int(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parse_int(item.substr(dash + 1));
        // The bound also limits how far a range can expand, so it is checked before the loop that
        // adds the CPUs.
        if (!first || !last || *first < 0 || *last < *first || *last >= kMaxCpuNumber) {
            return std::nullopt;
        }
        // Ascending ranges only: repeats or disorder mean the text is not the kernel's.
        if (!cpus.empty() && *first <= cpus.back()) return std::nullopt;
        for (std::int32_t cpu = *first; cpu <= *last; ++cpu)
            cpus.push_back(cpu);
        if (comma == std::string_view::npos) break;
        // After a trailing comma the text is empty, and the next pass refuses it as a missing
        // number.
        text.remove_prefix(comma + 1);
    }
    return cpus;
}

// Joins runs of consecutive numbers: 0, 1, 2, 3, 8 gives "0-3,8". The list must be ascending
// without repeats for parse_cpu_list to read the text back; an empty list gives an empty text,
// which it reads as an empty set.
std::string cpu_list_text(const CpuList& cpus) {
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1)
            ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (last > i) text += '-' + std::to_string(cpus[last]);
        i = last + 1;
    }
    return text;
}
