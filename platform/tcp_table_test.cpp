/*
 * Checks /proc/net/tcp parsing against fixed texts, the state mapping over every input, and the
 * ownership filter against this process's own sockets. The last two tests cover the
 * process_stats.h parsers and readers. The fixed lines are as a little-endian host prints them, so
 * each expected address is its hex word with the bytes reversed.
 */
#include "platform/tcp_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process_stats.h"

namespace korva::platform {
namespace {

// Lines copied from a real /proc/net/tcp and tcp6: a listener on
// 127.0.0.1:50000, a TIME_WAIT row with no owner, the ::1 side of a loopback
// connection on port 50000, and a link-local address.
constexpr std::string_view kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode                                                     \n"
    "   1: 0100007F:C350 00000000:0000 0A 00000000:00000001 00:00000000 00000000     0        0 "
    "205058 2 00000000c883f902 100 0 0 10 0                    \n"
    "   2: 0100007F:B46B 0100007F:C49E 06 00000000:00000000 03:0000023C 00000000     0        0 "
    "0 3 00000000169707f1                                      \n"
    "   9: 020200C0:8FFE 507100CB:0050 01 00000000:00000000 03:000001D5 00000000     0        0 "
    "4711 3 00000000722d56f9                                      \n";

// Each address is four 8-digit words; the last word 01000000 becomes the bytes 00 00 00 01, so
// both ends of the first row are ::1, and its port C350 is 50000.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   1: 00000000000000000000000001000000:C350 00000000000000000000000001000000:C93E 01 "
    "00000000:00000000 00:00000000 00000000     0        0 204794 1 00000000c64809c6 20 0 0 10 "
    "-1\n"
    "   3: 000080FE00000000FF27000AA1664EFE:0016 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 3321 1 0000000052a683ca 100 0 0 10 0\n";

// Places an IPv4 address in the first four bytes of an otherwise zero 16-byte array, as TcpEntry
// stores it.
std::array<std::uint8_t, 16> V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}

TEST(TcpTableTest, ParsesIPv4Rows) {
    const auto rows = ParseProcNetTcp(kTcp4, TcpFamily::kIPv4);
    ASSERT_EQ(rows.size(), 3u);
    // 0100007F reversed gives 7F 00 00 01; state 0A, LISTEN, maps to 2.
    EXPECT_EQ(rows[0].localAddress, V4(127, 0, 0, 1));
    EXPECT_EQ(rows[0].localPort, 50000);
    EXPECT_EQ(rows[0].remotePort, 0);
    EXPECT_EQ(rows[0].state, 2);  // listening
    EXPECT_EQ(rows[0].inode, 205058u);
    // Linux 06 (TIME_WAIT) maps to 11, and the inode field 0 marks a row that no process holds.
    EXPECT_EQ(rows[1].state, 11);  // time wait
    EXPECT_EQ(rows[1].inode, 0u);
    EXPECT_EQ(rows[1].remotePort, 0xC49E);
    EXPECT_EQ(rows[2].localAddress, V4(192, 0, 2, 2));
    EXPECT_EQ(rows[2].remoteAddress, V4(203, 0, 113, 80));
    EXPECT_EQ(rows[2].remotePort, 80);
    EXPECT_EQ(rows[2].state, 5);  // established
}

TEST(TcpTableTest, ParsesIPv6Rows) {
    const auto rows = ParseProcNetTcp(kTcp6, TcpFamily::kIPv6);
    ASSERT_EQ(rows.size(), 2u);
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    EXPECT_EQ(rows[0].family, TcpFamily::kIPv6);
    EXPECT_EQ(rows[0].localAddress, loopback);
    EXPECT_EQ(rows[0].localPort, 50000);
    EXPECT_EQ(rows[0].remoteAddress, loopback);
    EXPECT_EQ(rows[0].remotePort, 0xC93E);
    EXPECT_EQ(rows[0].state, 5);
    // The words 000080FE, 00000000, FF27000A and A1664EFE, each reversed, give these bytes.
    const std::array<std::uint8_t, 16> linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                 0x0a, 0, 0x27, 0xff, 0xfe, 0x4e, 0x66, 0xa1};
    EXPECT_EQ(rows[1].localAddress, linkLocal);
    // Port 0016 hex is 22.
    EXPECT_EQ(rows[1].localPort, 22);
}

TEST(TcpTableTest, SkipsLinesThatDoNotParse) {
    const std::string_view bad =
        "   1: 0100007F:C350 00000000:0000 0A\n"                 // cut short
        "   2: 0100007F:C3 00000000:0000 0A 0:0 0:0 0 0 0 7\n"   // short port
        "   3: 0100007G:C350 00000000:0000 0A 0:0 0:0 0 0 0 7\n"  // not hex
        "   4: 0100007F:C350 00000000:0000 0A 0:0 0:0 0 0 0 x\n"  // inode not a number
        "\n\n"
        "   5: 0100007F:C350 00000000:0000 0A 0:0 0:0 0 0 0 7";   // no final line end
    // Only the last line survives. The first stops before the five skipped fields, port C3 is too
    // short, G is not a hex digit, x is not a decimal inode, and the blank lines have no slot
    // token. The last line parses even though no line end follows it.
    const auto rows = ParseProcNetTcp(bad, TcpFamily::kIPv4);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].inode, 7u);
    // An IPv4 table read as IPv6 yields nothing rather than wrong addresses.
    EXPECT_TRUE(ParseProcNetTcp(kTcp4, TcpFamily::kIPv6).empty());
}

TEST(TcpTableTest, MapsEveryLinuxState) {
    // The index is the Linux state; 0 and 13, outside 1..12, map to 0, as do -1 and 255 below.
    const int expected[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4, 0};
    for (int linux = 0; linux < 14; ++linux) EXPECT_EQ(MibTcpState(linux), expected[linux]) << linux;
    EXPECT_EQ(MibTcpState(-1), 0);
    EXPECT_EQ(MibTcpState(255), 0);
}

// This process's own listener and connection, found through its descriptors.
TEST(TcpTableTest, FindsTheRowsOfALiveProcess) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With sin_port left 0 the kernel picks a free port; getsockname below reads it back into a.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // All three sockets are still open, so their inodes are among this process's descriptors.
    const auto rows = TcpRowsOwnedBy(getpid());
    const std::uint16_t port = ntohs(a.sin_port);
    const auto count = [&](int state) {
        return std::count_if(rows.begin(), rows.end(), [&](const TcpEntry& e) {
            // The listener and the accepted socket match by localPort, and the client matches by
            // remotePort.
            return e.state == state && (e.localPort == port || e.remotePort == port);
        });
    };
    EXPECT_EQ(count(2), 1);  // the listener
    EXPECT_EQ(count(5), 2);  // both ends of the connection
    // For a pid with no such process, /proc/<pid>/fd cannot be opened, so the inode set is empty
    // and TcpRowsOwnedBy returns without reading the tables.
    EXPECT_TRUE(TcpRowsOwnedBy(999999999).empty());
    close(accepted);
    close(client);
    close(listener);
}

TEST(ProcessStatsTest, ParsesProcTexts) {
    // A command name with blanks and ")" must not shift the fields.
    const std::string_view stat =
        "31741 (a) b) R 31732 31732 26918 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 243504 3133440 "
        "413 18446744073709551615\n";
    // Counting the pid as field 1 and the name as field 2, 243504 is field 22, the start time in
    // clock ticks in the proc(5) layout.
    EXPECT_EQ(ParseStatStartTicks(stat), 243504u);
    // Too few fields follow the name to reach the start time.
    EXPECT_FALSE(ParseStatStartTicks("31741 (cat) R 1 2 3").has_value());
    // 5120 kB is 5120 * 1024 = 5242880 bytes.
    EXPECT_EQ(ParseVmRss("Name:\tkorvad\nVmPeak:\t  9000 kB\nVmRSS:\t    5120 kB\n"), 5242880u);
    EXPECT_FALSE(ParseVmRss("Name:\tkthreadd\n").has_value());

    const auto m = ParseMeminfo(
        "MemTotal:       24683612 kB\nMemFree:        19878160 kB\nMemAvailable:   22659356 kB\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->totalPhysical, 24683612ull * 1024);
    EXPECT_EQ(m->availablePhysical, 22659356ull * 1024);
    // 8 is the whole percentage in use: 1 - 22659356 / 24683612 is about 8.2%.
    EXPECT_EQ(m->load, 8u);
    const auto old = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 100 kB\n");
    ASSERT_TRUE(old.has_value());
    // With no MemAvailable line, the expected 250 kB equals MemFree + Buffers + Cached (100 + 50 +
    // 100), and 75 is 750 of 1000 kB in use.
    EXPECT_EQ(old->availablePhysical, 250u * 1024);
    EXPECT_EQ(old->load, 75u);
    EXPECT_FALSE(ParseMeminfo("MemTotal: 0 kB\n").has_value());
}

TEST(ProcessStatsTest, ReadsThisProcess) {
    const auto start = ProcessStartTime(getpid());
    ASSERT_TRUE(start.has_value());
    // The start time is compared with time(nullptr), so it is in seconds since the epoch, and this
    // process began within the last hour.
    EXPECT_LE(*start, static_cast<std::int64_t>(time(nullptr)));
    EXPECT_GT(*start, static_cast<std::int64_t>(time(nullptr)) - 3600);
    EXPECT_GT(ProcessWorkingSet(getpid()).value_or(0), 0u);
    EXPECT_FALSE(ProcessStartTime(0).has_value());
    EXPECT_FALSE(ProcessWorkingSet(999999999).has_value());
    EXPECT_TRUE(QueryMemoryStatus().has_value());
}

}  // namespace
}  // namespace korva::platform
