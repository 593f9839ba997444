#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "zuvo_posix/unique_fd.h"

namespace {

// Callers set errno for a failure and then let the descriptor go; even a close
// that fails must not replace it.
TEST(UniqueFdTest, ClosingKeepsTheErrnoOfTheFailure) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    zuvo::posix::UniqueFd open(fds[0]);
    zuvo::posix::UniqueFd alreadyClosed(fds[1]);
    errno = EACCES;
    open.reset();
    EXPECT_EQ(errno, EACCES);
    alreadyClosed.reset();
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(alreadyClosed.valid());
}

}  // namespace
