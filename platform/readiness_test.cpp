#include "platform/readiness.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace korva::platform {
namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void Send() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

std::vector<uint64_t> Reports(ReadinessSet& set) {
    uint64_t tokens[8];
    return std::vector<uint64_t>(tokens, tokens + set.Take(tokens, 8));
}

bool SetReadable(const ReadinessSet& set) {
    pollfd p{static_cast<int>(set.handle()), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(ReadinessSet, OneReportPerArmingWhateverTheGuess) {
    ReadinessSet set;
    ASSERT_TRUE(set.valid());
    Pair p;
    // A wrong guess ("armed before") on a new handle still arms it.
    ASSERT_TRUE(set.Arm(p.fd[0], 7, /*again=*/true));
    EXPECT_TRUE(Reports(set).empty());
    EXPECT_FALSE(SetReadable(set));

    p.Send();
    EXPECT_TRUE(SetReadable(set));
    EXPECT_EQ(Reports(set), std::vector<uint64_t>{7});
    // Unread data does not report twice: the report disarmed the handle.
    EXPECT_TRUE(Reports(set).empty());

    // Armed again (the other wrong guess: "new"), it reports at once, with the new token.
    ASSERT_TRUE(set.Arm(p.fd[0], 8, /*again=*/false));
    EXPECT_EQ(Reports(set), std::vector<uint64_t>{8});
    ASSERT_TRUE(set.Arm(p.fd[0], 9, /*again=*/true));
    EXPECT_EQ(Reports(set), std::vector<uint64_t>{9});
}

TEST(ReadinessSet, HangUpsReportAndClosedOrDisarmedHandlesDoNot) {
    ReadinessSet set;
    ASSERT_TRUE(set.valid());

    Pair hung;
    ASSERT_TRUE(set.Arm(hung.fd[0], 1, false));
    close(hung.fd[1]);
    hung.fd[1] = -1;
    EXPECT_EQ(Reports(set), std::vector<uint64_t>{1});

    Pair disarmed;
    ASSERT_TRUE(set.Arm(disarmed.fd[0], 2, false));
    set.Disarm(disarmed.fd[0]);
    disarmed.Send();
    EXPECT_TRUE(Reports(set).empty());

    // A closed handle leaves the set; its number, reused by a new socket,
    // arms afresh even when the caller guesses it is still there.
    int number;
    {
        Pair closed;
        number = closed.fd[0];
        ASSERT_TRUE(set.Arm(closed.fd[0], 3, false));
        closed.Send();
        close(closed.fd[0]);
        closed.fd[0] = -1;
        EXPECT_TRUE(Reports(set).empty());
    }
    Pair reused;
    ASSERT_EQ(reused.fd[0], number);
    ASSERT_TRUE(set.Arm(reused.fd[0], 4, true));
    reused.Send();
    EXPECT_EQ(Reports(set), std::vector<uint64_t>{4});

    EXPECT_FALSE(set.Arm(-1, 5, false));
    EXPECT_FALSE(set.Arm(number + 1000, 5, false));  // not open
}

}  // namespace
}  // namespace korva::platform
