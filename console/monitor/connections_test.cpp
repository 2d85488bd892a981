/*
 * Tests the pure formatting on /proc/net TCP lines read by the platform parser, and the
 * refresher's threading: deliveries are serialised under the lock and arrive in order, and a
 * blocked lock yields a single waiting thread that the destructor abandons.
 */
#include "console/monitor/connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

namespace korva::console::monitor {
namespace {

using platform::TcpEntry;
using platform::TcpFamily;

// /proc/net/tcp6 and tcp lines of a server on port 50000: a listener, a
// connection over ::1 and one over IPv4.
constexpr std::string_view kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   1: 0100007F:C350 00000000:0000 0A 00000000:00000001 00:00000000 00000000     0        0 "
    "205058 2 00000000c883f902 100 0 0 10 0\n"
    "   9: 020200C0:C350 507100CB:D431 01 00000000:00000000 03:000001D5 00000000     0        0 "
    "4711 3 00000000722d56f9\n";
constexpr std::string_view kTcp6 =
    "   1: 00000000000000000000000001000000:C350 00000000000000000000000001000000:C93E 01 "
    "00000000:00000000 00:00000000 00000000     0        0 204794 1 00000000c64809c6 20 0 0 10 "
    "-1\n"
    "   3: B80D0120000000000000000001000000:C350 000080FE00000000FF27000AA1664EFE:01BB 08 "
    "00000000:00000000 00:00000000 00000000     0        0 3321 1 0000000052a683ca 100 0 0 10 0\n";

// IPv4 entries come first, then IPv6, giving the four rows checked below in that order.
std::vector<TcpEntry> Rows() {
    auto rows = platform::ParseProcNetTcp(kTcp4, TcpFamily::kIPv4);
    for (const TcpEntry& e : platform::ParseProcNetTcp(kTcp6, TcpFamily::kIPv6)) rows.push_back(e);
    return rows;
}

TEST(ConnectionListTest, RowsAsTheListShowsThem) {
    const ConnectionList list = BuildConnectionList(4321, Rows());
    using Cells = std::array<std::string, kConnectionColumns>;
    ASSERT_EQ(list.rows.size(), 4u);
    EXPECT_EQ(list.rows[0].cells, (Cells{"4321", "IPv4", "127.0.0.1", "50000", "0.0.0.0", "0", "监听"}));
    EXPECT_EQ(list.rows[1].cells,
              (Cells{"4321", "IPv4", "192.0.2.2", "50000", "203.0.113.80", "54321", "会话中"}));
    EXPECT_EQ(list.rows[2].cells, (Cells{"4321", "IPv6", "0:0:0:0:0:0:0:1", "50000",
                                         "0:0:0:0:0:0:0:1", "51518", "会话中"}));
    EXPECT_EQ(list.rows[3].cells, (Cells{"4321", "IPv6", "2001:db8:0:0:0:0:0:1", "50000",
                                         "fe80:0:0:0:a00:27ff:fe4e:66a1", "443", "关闭等待"}));
    // Three, since only the first row is listening.
    EXPECT_EQ(list.count, 3);  // all but the listener
}

TEST(ConnectionListTest, StateNames) {
    const char* names[] = {"未知", "已关闭", "监听", "发送同步空闲字符", "接收同步空闲字符",
                           "会话中", "结束等待1", "结束等待2", "关闭等待", "关闭中",
                           "命令正确应答", "连接等待", "删除TCP连接"};
    // Every index from 0 to 12, and then one past each end.
    for (int s = 0; s <= 12; ++s) EXPECT_STREQ(TcpStateName(s), names[s]) << s;
    EXPECT_STREQ(TcpStateName(13), "未知");
    EXPECT_STREQ(TcpStateName(-1), "未知");
}

// Refreshes started back to back run one at a time, in order, under the lock.
TEST(ConnectionRefresherTest, RefreshesAreSerialisedAndDeliveredInOrder) {
    std::mutex lock;
    std::atomic<int> pid{1};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::mutex seenLock;
    std::vector<int> seen;
    {
        ConnectionRefresher r(
            lock, [&] { return pid.load(); },
            [&](int p) {
                // inside counts row sources running at once, so any overlap means two refreshes
                // ran together.
                if (++inside > 1) ++overlap;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --inside;
                TcpEntry e;
                // The pid travels back through the local port, so the sink can see which request
                // produced each list.
                e.localPort = static_cast<std::uint16_t>(p);
                return std::vector<TcpEntry>{e};
            },
            [&](ConnectionList list) {
                std::lock_guard<std::mutex> g(seenLock);
                seen.push_back(std::stoi(list.rows.at(0).cells[kLocalPort]));
            });
        // Requests come 2 ms apart while each run sleeps 5 ms, so most arrive while a worker runs
        // or waits; those are folded into the waiting worker.
        for (int i = 0; i < 20; ++i) {
            pid = i + 1;
            r.RefreshConnections();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // At most one thread per request, and fewer when requests were folded.
        EXPECT_LE(r.Threads(), 20u);
    }
    EXPECT_EQ(overlap, 0);
    ASSERT_FALSE(seen.empty());
    // The pids only rise and a waiting worker reads the newest, so deliveries never go backwards.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
}

// While the console lock is held elsewhere, ticks do not pile up threads, and
// the destructor lets a waiting refresh go without running it.
TEST(ConnectionRefresherTest, WaitingRefreshesDoNotPileUp) {
    std::mutex lock;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::thread holder([&] {
        std::lock_guard<std::mutex> g(lock);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Long enough for the destructor below to have begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        ConnectionRefresher r(
            lock, [] { return 0; },
            [&](int) {
                ++runs;
                return std::vector<TcpEntry>{};
            },
            [](ConnectionList) {});
        // The first worker is still blocked on the lock, so the other nine requests start nothing.
        for (int i = 0; i < 10; ++i) r.RefreshConnections();
        EXPECT_EQ(r.Threads(), 1u);
        // The holder keeps the lock for 100 ms more, so the destructor sets stopping_ before the
        // worker gets the lock.
        release = true;
    }
    holder.join();
    // The waiting worker gave up without calling the row source.
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace korva::console::monitor
