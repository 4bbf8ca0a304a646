#pragma once

#include <cstddef>
#include <string_view>

#include "platform/linux/seam/holder.h"
#include "platform/linux/seam/machine_root.h"

struct PathRecord;

// The one way the probe reads a file: opened read-only without blocking, only regular files
// (sysfs attributes and procfs files are regular; a FIFO or a device bound over one is not),
// read in chunks through the caller's fixed buffer.
//
// Throws std::bad_alloc when the kernel reports ENOMEM, and std::filesystem::filesystem_error
// naming the file when the descriptor tables are full (EMFILE, ENFILE): exhaustion is not
// absence. Every other failure to open (ENOENT, EACCES, ENOTDIR, EIO, ...) and a file that is
// not regular count as unreadable.

// Returns an open descriptor, or -1 when the file at `path` (a path of this system) counts as
// unreadable; `not_regular`, when given, tells whether it opened but is no regular file.
int open_regular_file(const char* path, bool* not_regular = nullptr);

// One read() into `buffer`, retried on EINTR. Returns the byte count; 0 at the end of the file
// and on a read error, which ends reading as the end would. Throws std::bad_alloc on ENOMEM.
std::size_t read_some(int fd, char* buffer, std::size_t size);

// A file of the machine opened through the root: the descriptor (-1: unreadable) and, when the
// root is recorded, the record its bytes go to.
struct MachineFile {
    int fd = -1;
    PathRecord* record = nullptr;
};
MachineFile open_machine_file(const MachineRoot& root, std::string_view absolute);

// Keeps `piece` in the record's bytes, up to `keep` bytes in all.
void keep_read(PathRecord& record, std::string_view piece, std::size_t keep);

constexpr std::size_t kKeepAll = ~std::size_t{0};

// Opens `path` (a path of this system, outside any root: the name databases) and hands every
// chunk read to `consume`, which returns false to stop early. Returns false when the file is
// unreadable.
template <typename Consume>
bool read_host_file_chunks(const char* path, char* buffer, std::size_t size, Consume&& consume) {
    const DescriptorHolder fd(open_regular_file(path));
    if (fd.get() < 0) return false;
    for (;;) {
        const std::size_t got = read_some(fd.get(), buffer, size);
        if (got == 0 || !consume(std::string_view(buffer, got))) return true;
    }
}

// The same for the file of the machine at `absolute`, through the root. A recording keeps the
// bytes read, the first `keep` of them: a reader that stops at a cap keeps what takes a replay
// past it again.
template <typename Consume>
bool read_file_chunks(const MachineRoot& root, std::string_view absolute, char* buffer,
                      std::size_t size, Consume&& consume, std::size_t keep = kKeepAll) {
    const MachineFile file = open_machine_file(root, absolute);
    const DescriptorHolder fd(file.fd);
    if (fd.get() < 0) return false;
    for (;;) {
        const std::size_t got = read_some(fd.get(), buffer, size);
        if (got == 0) return true;
        const std::string_view piece(buffer, got);
        if (file.record != nullptr) keep_read(*file.record, piece, keep);
        if (!consume(piece)) return true;
    }
}
