// Any bytes as a PCI slot through the one slot parser, which joins the NVIDIA library's bus ids
// to sysfs slots and sorts the bus: accepted exactly when a reference built on the C library
// accepts it (four groups of 1 to 8 hexadecimal digits after ':', ':' and '.', a bus up to 0xff,
// a device up to 0x1f, a function up to 7), with the key that orders domain, bus, device and
// function; printed back as sysfs writes it, the same key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/sources/pci.h"

namespace {

std::optional<std::array<std::uint64_t, 4>> reference(std::string_view text) {
    std::array<std::uint64_t, 4> parts{};
    const char separators[4] = {':', ':', '.', '\0'};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t end = i < 3 ? text.find(separators[i]) : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view group = text.substr(0, end);
        if (group.empty() || group.size() > 8 ||
            group.find_first_not_of(oracle::kHexDigits) != std::string_view::npos) {
            return std::nullopt;
        }
        parts[i] = std::strtoull(std::string(group).c_str(), nullptr, 16);
        text.remove_prefix(i < 3 ? end + 1 : end);
    }
    if (parts[1] > 0xff || parts[2] > 0x1f || parts[3] > 7) return std::nullopt;
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto key = parse_pci_slot(text);
    const auto parts = reference(text);
    FUZZ_CHECK(key.has_value() == parts.has_value());
    if (!key) return 0;
    const auto& p = *parts;
    FUZZ_CHECK(*key == (p[0] << 16 | p[1] << 8 | p[2] << 3 | p[3]));
    char printed[32];
    std::snprintf(printed, sizeof printed, "%04llx:%02llx:%02llx.%llx",
                  static_cast<unsigned long long>(p[0]), static_cast<unsigned long long>(p[1]),
                  static_cast<unsigned long long>(p[2]), static_cast<unsigned long long>(p[3]));
    FUZZ_CHECK(parse_pci_slot(printed) == key);
    return 0;
}
