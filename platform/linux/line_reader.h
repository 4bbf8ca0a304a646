#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/linux/file_read.h"

// Streams the lines of a text file through a fixed buffer, one pass. A line longer than
// `max_line` bytes is dropped whole, so an endless line costs no memory and ends with the file;
// the last line counts without its line feed. Returns false when the file is unreadable.
// Throws as read_text_file on exhaustion.
template <typename OnLine>
bool for_each_line(const char* path, std::size_t max_line, OnLine&& on_line) {
    constexpr std::size_t kChunk = std::size_t{256} * 1024;
    std::string buffer(kChunk, '\0');
    std::string carry;
    bool dropping = false;  // inside a line already past max_line
    const bool opened =
        read_file_chunks(path, buffer.data(), buffer.size(), [&](std::string_view piece) {
            while (!piece.empty()) {
                const std::size_t end = piece.find('\n');
                if (end == std::string_view::npos) {
                    if (!dropping && carry.size() + piece.size() <= max_line) {
                        carry.append(piece);
                    } else {
                        dropping = true;
                        carry.clear();
                    }
                    return true;
                }
                const std::string_view head = piece.substr(0, end);
                piece.remove_prefix(end + 1);
                if (dropping) {
                    dropping = false;
                } else if (carry.empty()) {
                    if (head.size() <= max_line) on_line(head);
                } else if (carry.size() + head.size() <= max_line) {
                    carry.append(head);
                    on_line(std::string_view(carry));
                }
                carry.clear();
            }
            return true;
        });
    if (opened && !dropping && !carry.empty()) on_line(std::string_view(carry));
    return opened;
}
