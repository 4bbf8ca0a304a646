#pragma once

#include <cstddef>
#include <string_view>

#include "platform/linux/seam/holder.h"

// The one way the probe reads a file: opened read-only without blocking, only regular files
// (sysfs attributes and procfs files are regular; a FIFO or a device bound over one is not),
// read in chunks through the caller's fixed buffer.
//
// Throws std::bad_alloc when the kernel reports ENOMEM, and std::filesystem::filesystem_error
// naming the file when the descriptor tables are full (EMFILE, ENFILE): exhaustion is not
// absence. Every other failure to open (ENOENT, EACCES, ENOTDIR, EIO, ...) and a file that is
// not regular count as unreadable.

// Returns an open descriptor, or -1 when the file counts as unreadable.
int open_regular_file(const char* path);

// One read() into `buffer`, retried on EINTR. Returns the byte count; 0 at the end of the file
// and on a read error, which ends reading as the end would. Throws std::bad_alloc on ENOMEM.
std::size_t read_some(int fd, char* buffer, std::size_t size);

// Opens `path` with open_regular_file and hands every chunk read to `consume`, which returns
// false to stop early. Returns false when the file is unreadable.
template <typename Consume>
bool read_file_chunks(const char* path, char* buffer, std::size_t size, Consume&& consume) {
    const DescriptorHolder fd(open_regular_file(path));
    if (fd.get() < 0) return false;
    for (;;) {
        const std::size_t got = read_some(fd.get(), buffer, size);
        if (got == 0 || !consume(std::string_view(buffer, got))) return true;
    }
}
