// The console's view of the running server: the status record that
// korva_status publishes, the traffic texts kept from it, the server's uptime
// and the memory line. Pure functions and state; the process figures come
// through ProcessFigures. UI thread only, except `ServerProcessId`, which the
// connection refresh reads from its worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_stats.h"

namespace korva::console::monitor {

// The six fields of the record, in its order.
struct StatusRecord {
    std::int32_t connections = 0;
    std::int64_t upTotal = 0;
    std::int64_t downTotal = 0;
    std::int32_t upRate = 0;
    std::int32_t downRate = 0;
    std::int32_t pid = 0;
};

// "conn|up|down|upspeed|downspeed|pid": exactly six "|"-separated fields (a
// trailing "|" adds none, "||" gives an empty one); nothing otherwise. A field
// that is not a number reads as the number its leading digits make (0 for none);
// numbers beyond the field's range stop at its limit.
std::optional<StatusRecord> ParseStatusRecord(std::string_view text);

// 512B, 1.5KB, 12.07MB, 2GB: the value in its unit rounded to two decimals
// without trailing zeros or point, the unit without a blank.
std::string FormatByteSize(double bytes);

// 3天05时07分09秒; a negative count reads as 0.
std::string FormatUptime(std::int64_t seconds);

// What the monitor learns of the server and its machine from /proc.
class ProcessFigures {
  public:
    virtual ~ProcessFigures() = default;
    // Seconds since the epoch; nothing when the process cannot be read.
    virtual std::optional<std::int64_t> StartTime(int pid) = 0;
    virtual std::int64_t Now() = 0;
    virtual std::optional<std::uint64_t> WorkingSet(int pid) = 0;
    virtual std::optional<platform::MemoryStatus> Memory() = 0;
};

class ProcProcessFigures : public ProcessFigures {
  public:
    std::optional<std::int64_t> StartTime(int pid) override;
    std::int64_t Now() override;
    std::optional<std::uint64_t> WorkingSet(int pid) override;
    std::optional<platform::MemoryStatus> Memory() override;
};

inline constexpr std::int32_t kDefaultPeakKBps = 128;

struct MonitorState {
    std::int32_t ConnectionCount = 0;
    std::atomic<std::int32_t> ServerProcessId{0};
    std::string upRate = "0B/s";
    std::string downRate = "0B/s";
    std::string upTotal = "0B";
    std::string downTotal = "0B";
    std::int32_t uptimePid = 0;
    std::optional<std::int64_t> serverStart;  // seconds since the epoch
    std::int64_t UptimeSeconds = 0;
    std::int32_t PeakKBps = kDefaultPeakKBps;
};

// Takes in the record's text (nothing when there is no record) and returns
// the traffic graph's sample: up rate + down rate, or 1 when that is 0 or
// there is no usable record.
double ReadStatusRecord(MonitorState& state, const std::optional<std::string>& text);

// "上行:  1KB/s , 下行:  0B/s  总计:  2MB / 3MB"
std::string TrafficLine(const MonitorState& state);

// Keeps `UptimeSeconds` current while the service runs and a server process
// is known. The start time is read again only when the process id changes, or
// while it could not be read yet; until then the uptime reads 0.
void UpdateUptime(MonitorState& state, bool serviceRunning, ProcessFigures& figures);
std::string UptimeText(std::int64_t seconds);

// While the service runs, the server's working set:
// "工作进程: <pid>  连接数: n  内存: 1.50 MB"; otherwise the machine's memory:
// "总内存: 123.45 MB/4096 MB，使用率: 12%".
std::string BuildMemoryLine(const MonitorState& state, bool serviceRunning,
                            ProcessFigures& figures);

// The curve scale dialog's input: the integer its leading digits make, or
// nothing when that is not above 0 ("0", "-1", "abc").
std::optional<std::int32_t> ParsePeakInput(std::string_view text);

}  // namespace korva::console::monitor
