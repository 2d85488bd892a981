/*
 * Exercises the socket functions over real sockets in a per-test directory. It covers whole
 * transfers through a Unix connection, the refusals of ListenUnix and ListenTcp, and the busy and
 * time-out paths of a listener that never accepts.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace korva::platform {
namespace {

namespace fs = std::filesystem;

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and tests apart; TearDown removes the
        // directory along with any socket files.
        dir_ = fs::temp_directory_path() / ("sock_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(SocketTest, UnixListenConnectAndWholeTransfers) {
    int error = 0;
    const std::string path = (dir_ / "s").string();
    int stale = ListenUnix(path, 4, &error);
    ASSERT_GE(stale, 0);
    CloseSocket(stale);  // the file stays behind; a new listener replaces it
    // The stale file makes the probe fail with ECONNREFUSED, so ListenUnix unlinks it and binds
    // anew.
    int l = ListenUnix(path, 4, &error);
    ASSERT_GE(l, 0) << error;

    Connection c = ConnectUnix(path);
    ASSERT_EQ(c.status, ConnectStatus::kConnected);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    std::string big(1 << 20, 'q');
    // One MiB is more than the socket buffers usually hold, so the writer must wait in WaitFor
    // while this thread reads; doing both on one thread would stall.
    std::thread writer([&] { EXPECT_TRUE(WriteFull(c.fd, big.data(), big.size())); });
    std::string got(big.size(), '\0');
    EXPECT_TRUE(ReadFull(a, got.data(), got.size()));
    writer.join();
    EXPECT_TRUE(got == big);

    CloseSocket(a);  // an early end is a failed read, a write gets no SIGPIPE
    char byte;
    EXPECT_FALSE(ReadFull(c.fd, &byte, 1));
    // Without MSG_NOSIGNAL this send to a closed peer would raise SIGPIPE and end the test
    // process.
    EXPECT_FALSE(WriteFull(c.fd, big.data(), big.size()));
    CloseSocket(c.fd);
    CloseSocket(l);
}

TEST_F(SocketTest, ListenRefusals) {
    int error = 0;
    std::ofstream(dir_ / "plain") << "x";
    EXPECT_EQ(ListenUnix((dir_ / "plain").string(), 4, &error), -1);
    EXPECT_EQ(error, EEXIST);
    // The path is two bytes longer than MaxUnixPath allows, so FillUnixAddress rejects it.
    EXPECT_EQ(ListenUnix("/" + std::string(MaxUnixPath() + 1, 'p'), 4, &error), -1);
    // A socket someone still accepts on is theirs: never unlinked and taken over.
    const std::string live = (dir_ / "live").string();
    int owner = ListenUnix(live, 4, &error);
    ASSERT_GE(owner, 0);
    EXPECT_EQ(ListenUnix(live, 4, &error), -1);
    EXPECT_EQ(error, EADDRINUSE);
    Connection still = ConnectUnix(live);
    EXPECT_EQ(still.status, ConnectStatus::kConnected) << "the owner's socket is still in place";
    CloseSocket(still.fd);
    CloseSocket(owner);
    EXPECT_EQ(ConnectUnix((dir_ / "nobody").string()).status, ConnectStatus::kFailed);

    int first = -1;
    uint16_t port = 0;
    // Tries ports from a pid-derived start in 30000..49999 until one binds; the loop's ++ also
    // runs after the success, hence the --port below.
    for (port = 30000 + getpid() % 20000; first < 0; ++port) first = ListenTcp(port, 5, &error);
    --port;
    // SO_REUSEADDR does not let a second socket listen on a port that is already listening.
    EXPECT_EQ(ListenTcp(port, 5, &error), -1);
    EXPECT_EQ(error, EADDRINUSE);
    Connection c = ConnectTcp("localhost", port, 5);
    EXPECT_EQ(c.status, ConnectStatus::kConnected);
    CloseSocket(c.fd);
    CloseSocket(first);
    // The .invalid domain is reserved never to resolve.
    EXPECT_EQ(ConnectTcp("no-such-host.invalid", port, 5).status, ConnectStatus::kUnknownHost);
}

TEST_F(SocketTest, FullQueueIsBusyAndSilentPeersTimeOut) {
    int error = 0;
    const std::string path = (dir_ / "q").string();
    // Backlog 1 and no accept: pending connections soon fill the queue, and the next ConnectUnix
    // gets EAGAIN.
    int l = ListenUnix(path, 1, &error);
    ASSERT_GE(l, 0);
    std::vector<int> held;
    Connection c;
    for (int i = 0; i < 10; ++i) {
        c = ConnectUnix(path);
        if (c.status != ConnectStatus::kConnected) break;
        held.push_back(c.fd);
    }
    EXPECT_EQ(c.status, ConnectStatus::kBusy);

    ASSERT_FALSE(held.empty());
    auto start = std::chrono::steady_clock::now();
    char byte;
    // No data ever arrives on an unaccepted connection, so the read waits the full second; the 900
    // ms bound leaves room for clock slack.
    EXPECT_FALSE(ReadFull(held[0], &byte, 1, 1));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // A peer that never reads holds a writer only as long.
    std::string big(8 << 20, 'x');
    std::size_t written = 0;
    EXPECT_FALSE(WriteCounted(held[0], big.data(), big.size(), 1, &written));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(written, big.size());
    for (int fd : held) CloseSocket(fd);
    CloseSocket(l);
}

}  // namespace
}  // namespace korva::platform
