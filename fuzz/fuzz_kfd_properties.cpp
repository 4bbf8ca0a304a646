// Any bytes as an amdkfd node's properties text: the node is found exactly when a reference
// that walks the lines with the C library finds the three lines it needs (the last of each
// counts, a value after the first blank, decimal in range, a target other than 0), with the key
// parse_pci_slot gives the slot those lines name. The target's name, where there is one, reads
// back as the number it came from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/sources/kfd.h"
#include "platform/linux/sources/pci.h"

namespace {

struct Expected {
    std::uint64_t target;
    std::uint64_t location;
    std::uint64_t domain;
};

std::optional<Expected> reference(std::string_view text) {
    std::optional<std::uint64_t> target;
    std::optional<std::uint64_t> location;
    std::optional<std::uint64_t> domain;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        char name[32] = {};
        int consumed = 0;
        // The name ends at the first space; %31[^ ] stops there, and a longer name is no key.
        if (std::sscanf(line.c_str(), "%31[^ ]%n", name, &consumed) != 1) continue;
        if (static_cast<std::size_t>(consumed) >= line.size() || line[consumed] != ' ') continue;
        const auto value = oracle::parse_sysfs_decimal(std::string_view(line).substr(consumed + 1));
        const std::string key(name);
        if (key == "gfx_target_version") target = value;
        if (key == "location_id") location = value;
        if (key == "domain") domain = value;
    }
    if (!target || *target == 0 || !location || *location > 0xffff || !domain ||
        *domain > 0xffffffff) {
        return std::nullopt;
    }
    return Expected{*target, *location, *domain};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto node = parse_kfd_properties(text);
    const auto expected = reference(text);
    FUZZ_CHECK(node.has_value() == expected.has_value());
    if (!node) return 0;
    FUZZ_CHECK(node->gfx_target_version == expected->target);
    char slot[32];
    std::snprintf(slot, sizeof slot, "%llx:%02llx:%02llx.%llx",
                  static_cast<unsigned long long>(expected->domain),
                  static_cast<unsigned long long>(expected->location >> 8),
                  static_cast<unsigned long long>(expected->location >> 3 & 0x1f),
                  static_cast<unsigned long long>(expected->location & 7));
    FUZZ_CHECK(parse_pci_slot(slot) == node->slot_key);

    const std::string name = gfx_target_name(node->gfx_target_version);
    if (!name.empty()) {
        FUZZ_CHECK(name.size() >= 6 && name.compare(0, 3, "gfx") == 0);
        const std::string major = name.substr(3, name.size() - 5);
        FUZZ_CHECK(oracle::only(major, oracle::kDecimalDigits) && major[0] != '0');
        const unsigned long long version =
            std::strtoull(major.c_str(), nullptr, 10) * 10000 +
            std::strtoull(name.substr(name.size() - 2, 1).c_str(), nullptr, 16) * 100 +
            std::strtoull(name.substr(name.size() - 1).c_str(), nullptr, 16);
        FUZZ_CHECK(version == node->gfx_target_version);
    }
    return 0;
}
