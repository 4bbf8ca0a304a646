/*
 * Turns the kernel's memory text into byte counts and caps the available figure by the total.
 * read_meminfo fetches the text, parse_meminfo picks out the two lines, and kib_value checks and
 * scales each value. A figure that fails stays empty through to machine_available_bytes, which
 * decides what can still be answered.
 */
#include "platform/linux/sources/meminfo.h"

#include <algorithm>

#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"

namespace {

// "  12345 kB" as bytes; empty for any other unit, a missing one, or bytes past 64 bits.
std::optional<std::uint64_t> kib_value(std::string_view value) noexcept {
    value = trim(value);
    constexpr std::string_view kUnit = "kB";
    // A bare "kB" is refused too, so a character is left for the blank test below.
    if (value.size() <= kUnit.size() || value.substr(value.size() - kUnit.size()) != kUnit) {
        return std::nullopt;
    }
    value.remove_suffix(kUnit.size());
    // One blank at least between the number and its unit, as the kernel writes it.
    if (!trim(value.substr(value.size() - 1)).empty()) return std::nullopt;
    const auto kib = parse_sysfs_decimal(value);
    // The largest value accepted is 2^54 - 1; one more would wrap to 0 when multiplied by 1024.
    if (!kib || *kib > ~std::uint64_t{0} / 1024) return std::nullopt;
    return *kib * 1024;
}

}  // namespace

Meminfo parse_meminfo(std::string_view text) noexcept {
    Meminfo found;
    bool total_seen = false;
    bool available_seen = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (name == "MemTotal" && !total_seen) {
            // Set even when the value does not parse, so a later duplicate cannot replace a
            // malformed first line.
            total_seen = true;
            found.total_bytes = kib_value(value);
        } else if (name == "MemAvailable" && !available_seen) {
            available_seen = true;
            found.available_bytes = kib_value(value);
        }
        if (total_seen && available_seen) break;
    }
    return found;
}

Meminfo read_meminfo(const MachineRoot& root) {
    const auto text = read_text_file(root, "/proc/meminfo");
    if (!text) return {};
    return parse_meminfo(*text);
}

std::optional<std::uint64_t> machine_available_bytes(const Meminfo& meminfo) noexcept {
    if (!meminfo.available_bytes) return std::nullopt;
    // With no total there is nothing to cap by, so the available figure stands alone.
    if (!meminfo.total_bytes) return meminfo.available_bytes;
    return std::min(*meminfo.available_bytes, *meminfo.total_bytes);
}
