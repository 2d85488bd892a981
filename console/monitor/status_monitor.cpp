/*
 * Turns the server's "|"-separated status record into figures and display texts for the console.
 * SplitFields cuts the text into fields and LeadingInteger reads each one; ReadStatusRecord then
 * stores the formatted rates and totals in MonitorState and returns the traffic graph's sample.
 * UpdateUptime caches the server's start time in the same state, keyed by process id.
 * BuildMemoryLine chooses between the server's working set and the machine's memory. Both ask a
 * ProcessFigures, whose ProcProcessFigures version forwards to the platform layer and the C clock.
 */
#include "console/monitor/status_monitor.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/bytesize.h"

namespace korva::console::monitor {

namespace {

// Leading blanks, an optional sign, digits; stops at anything else and
// saturates at the type's limits, as the C library's conversions do.
template <typename T>
T LeadingInteger(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    // Only one sign is read, so "+-5" stops at the second sign and reads as 0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Accumulated negatively: the minimum has no positive counterpart.
    constexpr T kMin = std::numeric_limits<T>::min();
    T value = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const T digit = static_cast<T>(s[i] - '0');
        // value * 10 - digit stays at or above kMin exactly when value is at least (kMin + digit)
        // / 10, because dividing a negative number truncates upward. For int32, "2147483649" fails
        // here on its last digit.
        if (value < (kMin + digit) / 10) {
            overflow = true;
            break;
        }
        value = static_cast<T>(value * 10 - digit);
    }
    if (overflow) return negative ? kMin : std::numeric_limits<T>::max();
    if (negative) return value;
    // For int32, "2147483648" accumulates to exactly kMin, whose negation does not fit, so it
    // saturates to the maximum.
    return value == kMin ? std::numeric_limits<T>::max() : static_cast<T>(-value);
}

// A "|" at the very end adds no field, because the loop stops once start reaches the end. "a||b"
// gives an empty middle field, and empty text gives no fields at all.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return fields;
}

}  // namespace

std::optional<StatusRecord> ParseStatusRecord(std::string_view text) {
    const auto f = SplitFields(text);
    if (f.size() != 6) return std::nullopt;
    StatusRecord r;
    r.connections = LeadingInteger<std::int32_t>(f[0]);
    r.upTotal = LeadingInteger<std::int64_t>(f[1]);
    r.downTotal = LeadingInteger<std::int64_t>(f[2]);
    r.upRate = LeadingInteger<std::int32_t>(f[3]);
    r.downRate = LeadingInteger<std::int32_t>(f[4]);
    r.pid = LeadingInteger<std::int32_t>(f[5]);
    return r;
}

std::string FormatByteSize(double bytes) {
    const char* unit = "B";
    double shown = bytes;
    // The thresholds are powers of 1024, and a negative count stays in bytes. For example,
    // 12655312 / 1048576 = 12.069..., which prints as "12.07" with MB.
    if (bytes >= 1073741824.0) {
        unit = "GB";
        shown = bytes / 1073741824.0;
    } else if (bytes >= 1048576.0) {
        unit = "MB";
        shown = bytes / 1048576.0;
    } else if (bytes >= 1024.0) {
        unit = "KB";
        shown = bytes / 1024.0;
    }
    char buf[64];
    // Rounding happens after the unit is chosen, so 1048575 gives 1023.999 KB, prints "1024.00"
    // and ends as "1024KB" rather than "1MB".
    std::snprintf(buf, sizeof buf, "%.2f", shown);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A small negative value prints "-0.00", which the stripping above turns into "-0".
    if (s == "-0") s = "0";
    return s + unit;
}

std::string FormatUptime(std::int64_t s) {
    if (s < 0) s = 0;
    // Each field subtracts the larger units already counted. For 277629 that gives 3 days, 77 - 72
    // = 5 hours, 4627 - 300 - 4320 = 7 minutes and 9 seconds.
    const std::int64_t days = s / 86400;
    const std::int64_t hours = s / 3600 - days * 24;
    const std::int64_t minutes = s / 60 - hours * 60 - days * 1440;
    const std::int64_t seconds = s - minutes * 60 - hours * 3600 - days * 86400;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld天%02lld时%02lld分%02lld秒", static_cast<long long>(days),
                  static_cast<long long>(hours), static_cast<long long>(minutes),
                  static_cast<long long>(seconds));
    return buf;
}

std::optional<std::int64_t> ProcProcessFigures::StartTime(int pid) {
    return platform::ProcessStartTime(pid);
}
std::int64_t ProcProcessFigures::Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::optional<std::uint64_t> ProcProcessFigures::WorkingSet(int pid) {
    return platform::ProcessWorkingSet(pid);
}
std::optional<platform::MemoryStatus> ProcProcessFigures::Memory() {
    return platform::QueryMemoryStatus();
}

double ReadStatusRecord(MonitorState& state, const std::optional<std::string>& text) {
    const std::optional<StatusRecord> r = text ? ParseStatusRecord(*text) : std::nullopt;
    // No text and a record of the wrong shape both reset every figure, and still return 1 so the
    // graph keeps moving.
    if (!r) {
        state.ConnectionCount = 0;
        state.upTotal = state.downTotal = "0B";
        state.upRate = state.downRate = "0B/s";
        state.ServerProcessId = 0;
        return 1;
    }
    state.ConnectionCount = r->connections;
    state.upRate = FormatByteSize(r->upRate) + "/s";
    state.downRate = FormatByteSize(r->downRate) + "/s";
    state.upTotal = FormatByteSize(static_cast<double>(r->upTotal));
    state.downTotal = FormatByteSize(static_cast<double>(r->downTotal));
    state.ServerProcessId = r->pid;
    // Summed wide: two rates near the 32-bit limit must not wrap negative.
    const std::int64_t sample = std::int64_t{r->upRate} + r->downRate;
    // Only an exact zero becomes 1; 1024 up and 1023 down give 2047.
    return sample == 0 ? 1 : static_cast<double>(sample);
}

std::string TrafficLine(const MonitorState& state) {
    return "上行:  " + state.upRate + " , 下行:  " + state.downRate + "  总计:  " + state.upTotal +
           " / " + state.downTotal;
}

void UpdateUptime(MonitorState& state, bool serviceRunning, ProcessFigures& figures) {
    const std::int32_t pid = state.ServerProcessId;
    // While stopped, or with no server id, UptimeSeconds keeps whatever it held last.
    if (!serviceRunning || pid == 0) return;
    if (pid != state.uptimePid || !state.serverStart) {
        // A start time that cannot be read yet is tried again next time, so
        // that a passing failure never leaves a made-up uptime behind.
        state.serverStart = figures.StartTime(pid);
        // uptimePid moves only on success, so the condition above stays true after a failed read.
        if (state.serverStart) state.uptimePid = pid;
    }
    // A start later than Now reads as 0. A start of 999000 with a clock of 1000000 gives 1000.
    state.UptimeSeconds =
        state.serverStart ? std::max<std::int64_t>(0, figures.Now() - *state.serverStart) : 0;
}

std::string UptimeText(std::int64_t seconds) { return "已运行：" + FormatUptime(seconds); }

std::string BuildMemoryLine(const MonitorState& state, bool serviceRunning,
                            ProcessFigures& figures) {
    if (serviceRunning) {
        const std::int32_t pid = state.ServerProcessId;
        // An unreadable working set shows as 0 bytes, in the platform formatter's style rather
        // than FormatByteSize above.
        const std::uint64_t workingSet = figures.WorkingSet(pid).value_or(0);
        return "工作进程: <" + std::to_string(pid) + ">  连接数: " +
               std::to_string(state.ConnectionCount) + "  内存: " +
               platform::FormatByteSize(workingSet);
    }
    const platform::MemoryStatus m = figures.Memory().value_or(platform::MemoryStatus{});
    char used[64];
    std::snprintf(used, sizeof used, "%.2f",
                  static_cast<double>(m.totalPhysical - m.availablePhysical) / 1048576.0);
    return std::string("总内存: ") + used + " MB/" + std::to_string(m.totalPhysical / 1048576) +
           " MB，使用率: " + std::to_string(m.load) + "%";
}

std::optional<std::int32_t> ParsePeakInput(std::string_view text) {
    const std::int32_t v = LeadingInteger<std::int32_t>(text);
    // Text without digits reads as 0 and is refused. " 12KB" gives 12, and "99999999999" saturates
    // to 2147483647.
    if (v <= 0) return std::nullopt;
    return v;
}

}  // namespace korva::console::monitor
