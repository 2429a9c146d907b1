// The one owner of a file descriptor: closes it when it dies or is replaced,
// hands it on when moved, and lets go of it on release.
#include "platform/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

using platform::UniqueFd;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenItDiesOrIsReplaced) {
    int first = -1, second = -1;
    {
        UniqueFd fd(openNull());
        first = fd.get();
        ASSERT_TRUE(fd);
        ASSERT_TRUE(isOpen(first));
        fd.reset(openNull());
        second = fd.get();
        EXPECT_FALSE(isOpen(first));
        EXPECT_TRUE(isOpen(second));
        fd.reset(second);  // the same descriptor again stays open
        EXPECT_TRUE(isOpen(second));
    }
    EXPECT_FALSE(isOpen(second));
    UniqueFd empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFd, MovesAndReleases) {
    UniqueFd a(openNull());
    const int raw = a.get();
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c(openNull());
    const int other = c.get();
    c = std::move(b);  // c's own descriptor is closed, b's moves in
    EXPECT_FALSE(isOpen(other));
    EXPECT_EQ(c.get(), raw);
    const int released = c.release();
    EXPECT_FALSE(c);
    EXPECT_TRUE(isOpen(released));
    ::close(released);
}

}  // namespace
