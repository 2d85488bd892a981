/*
 * Checks the status monitor's pure functions against fixed inputs: record parsing, byte-size and
 * uptime formatting, and how one record changes MonitorState and the graph sample. It also covers
 * uptime tracking across process changes, the memory line and the peak dialog's input. FakeFigures
 * answers the ProcessFigures calls from its public fields and counts start-time reads. The tests
 * set the clock, the known processes and the memory by hand through those fields.
 */
#include "console/monitor/status_monitor.h"

#include <gtest/gtest.h>

#include <map>

namespace korva::console::monitor {
namespace {

class FakeFigures : public ProcessFigures {
  public:
    std::optional<std::int64_t> StartTime(int pid) override {
        // Counted on every call, hits and misses alike, so a test can prove that an unchanged
        // process is not read again.
        ++startReads;
        auto it = starts.find(pid);
        if (it == starts.end()) return std::nullopt;
        return it->second;
    }
    std::int64_t Now() override { return now; }
    std::optional<std::uint64_t> WorkingSet(int pid) override {
        // Only knownPid has a working set; any other id acts like a process that is gone.
        if (pid != knownPid) return std::nullopt;
        return workingSet;
    }
    std::optional<platform::MemoryStatus> Memory() override { return memory; }

    std::map<int, std::int64_t> starts;
    std::int64_t now = 1'000'000;
    int startReads = 0;
    int knownPid = 0;
    std::uint64_t workingSet = 0;
    std::optional<platform::MemoryStatus> memory;
};

TEST(StatusRecordTest, FieldRules) {
    // The second total is above the 32-bit range and fits only because upTotal is 64-bit.
    const auto r = ParseStatusRecord("3|5000000000|2048|1024|1023|4321");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->connections, 3);
    EXPECT_EQ(r->upTotal, 5000000000);
    EXPECT_EQ(r->downTotal, 2048);
    EXPECT_EQ(r->upRate, 1024);
    EXPECT_EQ(r->downRate, 1023);
    EXPECT_EQ(r->pid, 4321);

    EXPECT_TRUE(ParseStatusRecord("1|2|3|4|5|6|").has_value());  // a trailing "|" adds no field
    // Empty text splits into no fields, "|||||" into five empty ones and "1|2|3|4|5|6||" into
    // seven.
    for (const char* wrong : {"", "1|2|3|4|5", "1|2|3|4|5|6|7", "1|2|3|4|5|6||", "|||||", "123456"}) {
        EXPECT_FALSE(ParseStatusRecord(wrong).has_value()) << wrong;
    }
    // "||" gives an empty field, which reads as 0; text reads as its leading digits.
    const auto odd = ParseStatusRecord("||x|12ab|-5|99999999999");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->connections, 0);
    EXPECT_EQ(odd->upTotal, 0);
    EXPECT_EQ(odd->upRate, 12);
    EXPECT_EQ(odd->downRate, -5);
    EXPECT_EQ(odd->pid, 2147483647);
}

TEST(StatusRecordTest, FormatByteSize) {
    // 1048575 stays in KB and rounds up to 1024KB. 5e12 / 1073741824 is 4656.61. 1030 / 1024 is
    // 1.0058, which rounds to 1.01.
    const std::pair<double, const char*> cases[] = {
        {0, "0B"},          {512, "512B"},          {1023, "1023B"},       {1024, "1KB"},
        {1536, "1.5KB"},    {1048575, "1024KB"},    {1048576, "1MB"},      {12655312, "12.07MB"},
        {1073741824, "1GB"}, {2147483648.0, "2GB"}, {5e12, "4656.61GB"},   {1030, "1.01KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

TEST(StatusRecordTest, ReadingUpdatesTheTextsAndGivesTheSample) {
    MonitorState s;
    // 1024 + 1023 gives the sample 2047. 3145728 is exactly 3MB and 1536 is 1.5KB in the totals.
    EXPECT_EQ(ReadStatusRecord(s, std::string("2|3145728|1536|1024|1023|777")), 2047);
    EXPECT_EQ(s.ConnectionCount, 2);
    EXPECT_EQ(s.ServerProcessId, 777);
    EXPECT_EQ(s.upRate, "1KB/s");
    EXPECT_EQ(s.downRate, "1023B/s");
    EXPECT_EQ(TrafficLine(s), "上行:  1KB/s , 下行:  1023B/s  总计:  3MB / 1.5KB");

    // No traffic still moves the graph: the sample is 1.
    EXPECT_EQ(ReadStatusRecord(s, std::string("2|3145728|1536|0|0|777")), 1);
    // Two rates at the 32-bit limit do not wrap into a negative sample.
    EXPECT_EQ(ReadStatusRecord(s, std::string("0|0|0|2147483647|2147483647|1")), 4294967294.0);

    // No record, or one of the wrong shape: every figure back to zero.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>{}, std::optional<std::string>("1|2|3")}) {
        // Fills the state with nonzero figures first, so that the reset done by the next call can
        // be seen.
        ReadStatusRecord(s, std::string("9|9|9|9|9|9"));
        EXPECT_EQ(ReadStatusRecord(s, none), 1);
        EXPECT_EQ(s.ConnectionCount, 0);
        EXPECT_EQ(s.ServerProcessId, 0);
        EXPECT_EQ(TrafficLine(s), "上行:  0B/s , 下行:  0B/s  总计:  0B / 0B");
    }
}

TEST(UptimeTest, Format) {
    EXPECT_EQ(FormatUptime(90061), "1天01时01分01秒");
    EXPECT_EQ(FormatUptime(0), "0天00时00分00秒");
    EXPECT_EQ(FormatUptime(277629), "3天05时07分09秒");
    EXPECT_EQ(FormatUptime(86399), "0天23时59分59秒");
    EXPECT_EQ(FormatUptime(100 * 86400 + 36000), "100天10时00分00秒");
    EXPECT_EQ(FormatUptime(-5), "0天00时00分00秒");
    EXPECT_EQ(UptimeText(61), "已运行：0天00时01分01秒");
}

TEST(UptimeTest, CountsFromTheServerStartAndRestartsWithANewProcess) {
    MonitorState s;
    FakeFigures f;
    f.starts = {{100, 999'000}, {200, 1'000'050}};
    s.ServerProcessId = 100;

    UpdateUptime(s, false, f);  // not running: nothing read
    EXPECT_EQ(f.startReads, 0);
    // A start of 999000 and a clock of 1000000 give 1000 seconds.
    UpdateUptime(s, true, f);
    EXPECT_EQ(s.UptimeSeconds, 1000);
    f.now += 5;
    UpdateUptime(s, true, f);
    EXPECT_EQ(s.UptimeSeconds, 1005);
    EXPECT_EQ(f.startReads, 1);  // the same process is not read again

    s.ServerProcessId = 200;  // restarted server
    f.now = 1'000'060;
    // The new id forces a fresh read: 1000060 - 1000050 = 10.
    UpdateUptime(s, true, f);
    EXPECT_EQ(s.UptimeSeconds, 10);

    // A process whose start cannot be read shows 0, not a made-up figure,
    // and is tried again.
    s.ServerProcessId = 300;
    UpdateUptime(s, true, f);
    EXPECT_EQ(s.UptimeSeconds, 0);
    f.starts[300] = 1'000'000;
    UpdateUptime(s, true, f);
    // A clock of 1000060 minus the newly readable start of 1000000 gives 60.
    EXPECT_EQ(s.UptimeSeconds, 60);
}

TEST(MemoryLineTest, ServerOrMachine) {
    MonitorState s;
    FakeFigures f;
    s.ServerProcessId = 4321;
    s.ConnectionCount = 7;
    f.knownPid = 4321;
    f.workingSet = 1572864;
    // 1572864 bytes is 1.5 MiB, shown by the platform formatter with two decimals and a space.
    EXPECT_EQ(BuildMemoryLine(s, true, f), "工作进程: <4321>  连接数: 7  内存: 1.50 MB");
    s.ServerProcessId = 99;  // gone: the shell's text for zero bytes
    EXPECT_EQ(BuildMemoryLine(s, true, f), "工作进程: <99>  连接数: 7  内存: 0 bytes");

    // Total 4 GiB, and the available figure leaves 129446379 bytes used, or 123.45 MB. The load of
    // 3 passes through as the percentage.
    f.memory = platform::MemoryStatus{4294967296ull, 4294967296ull - 129446379ull, 3};
    EXPECT_EQ(BuildMemoryLine(s, false, f), "总内存: 123.45 MB/4096 MB，使用率: 3%");
    f.memory.reset();
    EXPECT_EQ(BuildMemoryLine(s, false, f), "总内存: 0.00 MB/0 MB，使用率: 0%");
}

TEST(PeakInputTest, RefusesWhatIsNotAbovezero) {
    // "-0" and "0x10" both read as 0, and "abc", "" and " " have no digits, so each is refused.
    for (const char* refused : {"0", "-1", "abc", "", " ", "-0", "0x10"}) {
        EXPECT_FALSE(ParsePeakInput(refused).has_value()) << refused;
    }
    EXPECT_EQ(ParsePeakInput("256"), 256);
    EXPECT_EQ(ParsePeakInput(" 12KB"), 12);
    EXPECT_EQ(ParsePeakInput("99999999999"), 2147483647);
}

}  // namespace
}  // namespace korva::console::monitor
