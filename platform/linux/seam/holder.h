#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

// Owns one handle of the kind `Kind` describes and closes it when it goes out of scope,
// exceptions included; release() hands the handle over without closing it.
template <typename Kind>
class Holder {
public:
    using Handle = typename Kind::Handle;

    explicit Holder(Handle handle) noexcept : handle_(handle) {}
    ~Holder() {
        if (handle_ != Kind::kEmpty) Kind::close(handle_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    Handle get() const noexcept { return handle_; }
    Handle release() noexcept {
        const Handle handle = handle_;
        handle_ = Kind::kEmpty;
        return handle;
    }

private:
    Handle handle_;
};

struct DescriptorKind {
    using Handle = int;
    static constexpr int kEmpty = -1;
    // Any negative value is a failed open, not only kEmpty.
    static void close(int fd) noexcept {
        if (fd >= 0) ::close(fd);
    }
};

struct DirectoryKind {
    using Handle = DIR*;
    static constexpr DIR* kEmpty = nullptr;
    static void close(DIR* dir) noexcept { ::closedir(dir); }
};

struct LibraryKind {
    using Handle = void*;
    static constexpr void* kEmpty = nullptr;
    static void close(void* library) noexcept { ::dlclose(library); }
};

// An open file descriptor.
using DescriptorHolder = Holder<DescriptorKind>;
// An open directory stream (opendir, fdopendir).
using DirectoryHolder = Holder<DirectoryKind>;
// A library loaded with dlopen.
using LibraryHolder = Holder<LibraryKind>;
