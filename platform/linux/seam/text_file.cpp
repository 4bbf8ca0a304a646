#include "platform/linux/seam/text_file.h"

#include "platform/linux/seam/file_read.h"
#include "platform/linux/seam/text.h"

std::optional<std::string> read_text_file(const MachineRoot& root, std::string_view absolute) {
    std::string text;
    bool too_long = false;
    // One page is the most a sysfs attribute gives, so one read usually holds it all.
    char chunk[4096];
    const bool opened = read_file_chunks(
        root, absolute, chunk, sizeof chunk,
        [&](std::string_view piece) {
            if (piece.size() > kMaxTextFileBytes - text.size()) {
                too_long = true;
                return false;
            }
            text.append(piece);
            return true;
        },
        // One byte past the cap is all a replay needs to stop where this read stopped.
        kMaxTextFileBytes + 1);
    if (!opened || too_long) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> read_sysfs_hex(const MachineRoot& root, std::string_view absolute) {
    const auto text = read_text_file(root, absolute);
    if (!text) return std::nullopt;
    return parse_sysfs_hex(*text);
}
