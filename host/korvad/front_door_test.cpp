// The pure pieces of korvad's front door: framing checks, request filtering,
// the spilling byte queue and the elastic worker pool.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host/korvad/byte_queue.h"
#include "host/korvad/framing.h"
#include "host/korvad/request_filter.h"
#include "host/korvad/workers.h"

namespace {

using namespace korva::korvad;
using namespace std::chrono_literals;

TEST(Framing, TableOfHeaders) {
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string fields;
        int status;
    } cases[] = {
        {"", 0},
        {"Transfer-Encoding: chunked\r\n", 0},
        {"Transfer-Encoding: Chunked \r\n", 0},
        {"Transfer-Encoding: ,chunked\r\n", 0},
        {"Content-Length: 10\r\n", 0},
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, gzip\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: chunked\r\nContent-Length: 1\r\n", 400},
        {"Content-Length: 1\r\nContent-Length: 1\r\n", 400},
        {"Content-Length: 1x\r\n", 400},
        {"Content-Length:\r\n", 400},
        {"Host: b\r\n", 400},
        {"HOST: b\r\n", 400},
        {"X-A: 1\r\n\t2\r\n", 400},
        {"X-A : 1\r\n", 400},
        {"X-A\r\n", 400},
        {": x\r\n", 400},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckRequestFraming(get + c.fields + "\r\n"), c.status) << c.fields;
    EXPECT_EQ(CheckRequestFraming("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"), 400);
    EXPECT_TRUE(HasBareLineFeed("GET / HTTP/1.1\nHost: a\n"));
    EXPECT_TRUE(HasBareLineFeed("\nGET"));
    EXPECT_TRUE(HasBareLineFeed("GET / HTTP/1.1\r\nHost: a\n"));
    EXPECT_FALSE(HasBareLineFeed("GET / HTTP/1.1\r\nHost: a\r\n\r"));
}

TEST(RequestFilter, HiddenSegments) {
    const std::vector<std::string> extra = {"private"};
    struct Case {
        const char* path;
        bool hidden;
    } cases[] = {
        {"/", false},          {"/index.html", false},      {"/.git/config", true},
        {"/a/.env", true},     {"/.well-known/acme", false}, {"/.well-knownx/a", true},
        {"/WEB.Config", true}, {"/bin", true},              {"/binary/x", false},
        {"/App_Data/x", true}, {"/app_browsers/", true},    {"/Private/x", true},
        {"/a/./b", false},     {"/a/../b", false},          {"/x.bin", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHiddenPath(c.path, extra), c.hidden) << c.path;
    EXPECT_FALSE(IsHiddenPath("/private/x", {}));
}

class ByteQueueTest : public ::testing::Test {
protected:
    std::string dir_ = (std::filesystem::temp_directory_path() / ("korva-bq-" + std::to_string(getpid()))).string();
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(ByteQueueTest, SpillsToDiskAndKeepsTheOrder) {
    ByteQueue q(100, dir_);
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        std::string piece(static_cast<std::size_t>(7 + i), static_cast<char>('a' + i % 26));
        ASSERT_TRUE(q.Append(piece));
        expected += piece;
        if (i % 7 == 0) {
            // Read some while writing goes on, across the memory/disk border.
            char out[13];
            std::size_t n = q.Read(out, sizeof out);
            EXPECT_EQ(std::string(out, n), expected.substr(0, n));
            expected.erase(0, n);
        }
    }
    EXPECT_TRUE(q.spooled());
    EXPECT_LE(q.memory_bytes(), 100u + 64u);
    EXPECT_EQ(q.size(), expected.size());
    std::string rest(expected.size(), '\0');
    EXPECT_EQ(q.Read(rest.data(), rest.size()), expected.size());
    EXPECT_EQ(rest, expected);
    EXPECT_TRUE(q.empty());
    // Drained: small bytes live in memory again.
    ASSERT_TRUE(q.Append("xyz"));
    EXPECT_EQ(q.memory_bytes(), 3u);
}

TEST_F(ByteQueueTest, ASpoolThatCannotBeMadeFailsTheAppend) {
    ByteQueue q(10, dir_ + "/missing");
    EXPECT_TRUE(q.Append("0123456789"));
    EXPECT_FALSE(q.Append("more than the budget"));
    EXPECT_EQ(q.size(), 10u);
}

TEST(WorkerPool, GrowsWhileAllAreBusyAndShrinksWhenIdle) {
    WorkerPool pool(8, 200ms, 1, 2, 2ms);
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(pool.Post([&] {
            ++started;
            while (!release) std::this_thread::sleep_for(1ms);
        }));
    // Every task runs at once: none waits for another to finish.
    for (int i = 0; i < 2000 && started < 6; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(started.load(), 6);
    EXPECT_EQ(pool.threads(), 6u);
    EXPECT_FALSE(pool.WaitIdle(20ms)) << "tasks still run";
    release = true;
    EXPECT_TRUE(pool.WaitIdle(5s));
    for (int i = 0; i < 3000 && pool.threads() > 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_TRUE(pool.Stop(5s));
    EXPECT_FALSE(pool.Post([] {}));
}

// Sleeping workers are left alone while running ones take tasks, but a task
// never waits behind workers that are all blocked: a sleeper is woken (not a
// new thread started) once the queue stalls for the pool's patience.
TEST(WorkerPool, BlockedWorkersNeverStrandATaskWhileOthersSleep) {
    WorkerPool pool(8, 60s, 1, 2, 100ms);
    std::atomic<int> started{0};
    std::atomic<int> phase{0};
    auto blocker = [&](int until) {
        return [&, until] {
            ++started;
            while (phase < until) std::this_thread::sleep_for(1ms);
        };
    };
    auto wait_started = [&](int n) {
        for (int i = 0; i < 5000 && started < n; ++i) std::this_thread::sleep_for(1ms);
        return started.load();
    };
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Post(blocker(1)));
    ASSERT_EQ(wait_started(6), 6);
    phase = 1;
    ASSERT_TRUE(pool.WaitIdle(5s));
    ASSERT_EQ(pool.threads(), 6u);  // all asleep now

    // Two run at once; the next ones find workers that have just taken a
    // task, so they are left to the supervisor, which must wake sleepers
    // when the running two never come back for them.
    started = 0;
    ASSERT_TRUE(pool.Post(blocker(2)));
    ASSERT_TRUE(pool.Post(blocker(2)));
    ASSERT_EQ(wait_started(2), 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post(blocker(2)));
    EXPECT_EQ(wait_started(5), 5);
    EXPECT_EQ(pool.threads(), 6u) << "sleepers were there to take them";
    phase = 2;
    EXPECT_TRUE(pool.WaitIdle(5s));
    EXPECT_TRUE(pool.Stop(5s));
}

}  // namespace
