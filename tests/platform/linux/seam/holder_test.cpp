/*
 * Checks that a holder closes its descriptor or directory stream when the scope ends, by copying
 * the raw number out of the scope and asking the kernel about it afterwards, and that a released
 * descriptor stays open until closed by hand.
 */
#include "platform/linux/seam/holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool is_open(int fd) {
    // F_GETFD changes nothing, and EBADF is the error for a number that names no open descriptor.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Holder, ClosesOnScopeExitUnlessReleased) {
    int kept = -1;
    int closed = -1;
    {
        const DescriptorHolder held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        DescriptorHolder handed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.get(), 0);
        ASSERT_GE(handed.get(), 0);
        closed = held.get();
        kept = handed.release();
        EXPECT_EQ(handed.get(), -1);
    }
    EXPECT_FALSE(is_open(closed));
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
}

TEST(Holder, DirectoryStreamAndEmptyHolders) {
    int fd = -1;
    {
        const DirectoryHolder dir(::opendir("/"));
        ASSERT_NE(dir.get(), nullptr);
        fd = ::dirfd(dir.get());
        EXPECT_TRUE(is_open(fd));
        // Empty holders close nothing.
        const DescriptorHolder no_fd(-1);
        const DirectoryHolder no_dir(nullptr);
        const LibraryHolder no_library(nullptr);
    }
    EXPECT_FALSE(is_open(fd));
}

}  // namespace
