/*
 * Reads a file whole through a raw descriptor, and parses hexadecimal attributes from that text.
 */
#include "platform/linux/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/text.h"

std::optional<std::string> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        // Read until the end rather than by the file's size, since procfs and sysfs sizes do not
        // tell the content's length.
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            try {
                text.append(chunk, static_cast<std::size_t>(got));
            } catch (...) {
                ::close(fd);
                // append can run out of memory, and no object owns fd, so it is closed before the
                // exception leaves.
                throw;
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of file or a read error: keep what was read
        }
    }
    ::close(fd);
    return text;
}

std::optional<std::uint64_t> read_sysfs_hex(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_sysfs_hex(*text);
}
