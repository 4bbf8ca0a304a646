/*
 * Finds the GPU nodes in amdkfd's topology and pairs each one's PCI key with its compute target.
 * read_kfd_nodes gathers and sorts the numbered folders, then passes each properties text to
 * parse_kfd_properties, which yields a node only when all its values are usable. gfx_target_name
 * stands apart from that path and only turns a target number into text.
 */
#include "platform/linux/sources/kfd.h"

#include <algorithm>
#include <utility>

#include "platform/linux/seam/directory.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/pci.h"

namespace {

// A node folder's name: its number, digits only.
std::optional<std::uint64_t> node_number(std::string_view name) {
    // Nine digits at most keep the number below 1,000,000,000.
    if (name.empty() || name.size() > 9) return std::nullopt;
    return parse_sysfs_decimal(name);
}

}  // namespace

std::optional<KfdNode> parse_kfd_properties(std::string_view text) noexcept {
    std::optional<std::uint64_t> target;
    std::optional<std::uint64_t> location;
    std::optional<std::uint64_t> domain;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a final newline, `end` is npos and the rest is the last line; otherwise the
        // newline goes too, so each pass shortens the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The kernel writes "%s %u" per line; a value only ever follows the first space.
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (name == "gfx_target_version") {
            // A repeated line replaces the earlier value, even with an empty one if it does not
            // parse.
            target = parse_sysfs_decimal(value);
        } else if (name == "location_id") {
            location = parse_sysfs_decimal(value);
        } else if (name == "domain") {
            domain = parse_sysfs_decimal(value);
        }
    }
    // Only the target is tested for 0: a location or domain of 0 is a real value and must not drop
    // the node.
    if (!target || *target == 0 || !location || !domain) return std::nullopt;
    const auto key = pci_slot_key(*domain, *location);
    if (!key) return std::nullopt;
    return KfdNode{*key, *target};
}

std::vector<KfdNode> read_kfd_nodes(const MachineRoot& root) {
    const std::string nodes = "/sys/class/kfd/kfd/topology/nodes";
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    const WalkStop stop = walk_directory(root, nodes, [&](const dirent& entry) {
        if (const auto number = node_number(entry.d_name))
            numbered.emplace_back(*number, entry.d_name);
    });
    // Other errors are not raised; the folders gathered before the stop are still read.
    if (is_exhaustion(stop.error)) raise_walk_error(root, stop, nodes);
    // Sorted by number, not text, so node 2 comes before node 10.
    std::sort(numbered.begin(), numbered.end());

    std::vector<KfdNode> found;
    std::string path;
    for (const auto& [number, name] : numbered) {
        path.assign(nodes).append("/").append(name).append("/properties");
        const auto text = read_text_file(root, path);
        // One unreadable node is skipped without losing the others.
        if (!text) continue;
        if (const auto node = parse_kfd_properties(*text)) found.push_back(*node);
    }
    return found;
}

std::string gfx_target_name(std::uint64_t gfx_target_version) {
    // 90010 splits into major 9, minor 900 % 100 = 0 and stepping 10, which becomes "a".
    const std::uint64_t major = gfx_target_version / 10000;
    const std::uint64_t minor = gfx_target_version / 100 % 100;
    const std::uint64_t stepping = gfx_target_version % 100;
    // The limit of 15 also keeps both indexes inside the 16 digits of kHex.
    if (major < 1 || major > 99 || minor > 15 || stepping > 15) return {};
    constexpr const char* kHex = "0123456789abcdef";
    std::string name = "gfx" + std::to_string(major);
    name += kHex[minor];
    name += kHex[stepping];
    return name;
}
