#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/linux/seam/file_read.h"

// Splits a text fed in pieces of any size into lines. A line longer than `max_line` bytes is
// dropped whole, so an endless line costs no memory; the last line counts without its line
// feed once finish() is called.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

    template <typename OnLine>
    void feed(std::string_view piece, OnLine& on_line) {
        while (!piece.empty()) {
            const std::size_t end = piece.find('\n');
            if (end == std::string_view::npos) {
                if (!dropping_ && carry_.size() + piece.size() <= max_line_) {
                    carry_.append(piece);
                } else {
                    dropping_ = true;
                    carry_.clear();
                }
                return;
            }
            const std::string_view head = piece.substr(0, end);
            piece.remove_prefix(end + 1);
            if (dropping_) {
                dropping_ = false;
            } else if (carry_.empty()) {
                if (head.size() <= max_line_) on_line(head);
            } else if (carry_.size() + head.size() <= max_line_) {
                carry_.append(head);
                on_line(std::string_view(carry_));
            }
            carry_.clear();
        }
    }

    template <typename OnLine>
    void finish(OnLine& on_line) {
        if (!dropping_ && !carry_.empty()) on_line(std::string_view(carry_));
        carry_.clear();
        dropping_ = false;
    }

private:
    std::size_t max_line_;
    std::string carry_;
    bool dropping_ = false;  // inside a line already past max_line
};

// Streams the lines of a text file through a fixed buffer, one pass, split as above. Returns
// false when the file is unreadable. Throws as read_text_file on exhaustion.
template <typename OnLine>
bool for_each_line(const char* path, std::size_t max_line, OnLine&& on_line) {
    constexpr std::size_t kChunk = std::size_t{256} * 1024;
    std::string buffer(kChunk, '\0');
    LineSplitter lines(max_line);
    const bool opened =
        read_host_file_chunks(path, buffer.data(), buffer.size(), [&](std::string_view piece) {
            lines.feed(piece, on_line);
            return true;
        });
    if (opened) lines.finish(on_line);
    return opened;
}
