// UniqueFd closes exactly the descriptor it owns, once: observed through the read end of a pipe,
// which sees end-of-file only when every write end is closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace tellura {
namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed, errno " << errno;
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// True when the write end of `p` is closed: the read end is readable and reads end-of-file.
bool writer_closed(const Pipe& p) {
    pollfd ready{p.read_end.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return false;
    char byte;
    return ::read(p.read_end.get(), &byte, 1) == 0;
}

TEST(UniqueFd, ClosesWithItsOwner) {
    Pipe p = make_pipe();
    { const UniqueFd writer = std::move(p.write_end); }
    EXPECT_FALSE(p.write_end.valid());
    EXPECT_TRUE(writer_closed(p));
}

TEST(UniqueFd, MovedFromOwnerClosesNothing) {
    Pipe p = make_pipe();
    UniqueFd kept;
    {
        UniqueFd moved = std::move(p.write_end);
        kept = std::move(moved);
    }
    EXPECT_FALSE(writer_closed(p));
    kept = UniqueFd();  // assigning over an owner closes what it held
    EXPECT_TRUE(writer_closed(p));
}

TEST(UniqueFd, CloseReportsTheOutcomeOnce) {
    Pipe p = make_pipe();
    EXPECT_EQ(p.write_end.close(), 0);
    EXPECT_FALSE(p.write_end.valid());
    EXPECT_TRUE(writer_closed(p));
    EXPECT_EQ(p.write_end.close(), 0) << "a second close must not touch a reused descriptor";

    // A descriptor closed behind the owner's back: the failure is reported, not swallowed.
    Pipe q = make_pipe();
    UniqueFd stale(q.write_end.get());
    ASSERT_EQ(q.write_end.close(), 0);
    EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
}  // namespace tellura
