/*
 * Reads process and machine figures from /proc: ReadSmall loads a file into a string and a pure
 * parser extracts the value, so the parsers can run on fixed text. Memory values in /proc are in
 * kB and are multiplied by 1024. ProcessStartTime combines field 22 of /proc/<pid>/stat (ticks
 * after boot) with btime from /proc/stat and the clock tick rate to get seconds since the epoch.
 */
#include "platform/process_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace korva::platform {

namespace {

// Reads in 8 KiB pieces until end of file because /proc files report no useful size; a read error
// partway returns what was read so far.
std::optional<std::string> ReadSmall(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// from_chars stops at the first non-digit, so trailing text such as " kB" is ignored; leading
// blanks are not skipped, and text with no digits gives nothing.
std::optional<std::uint64_t> Number(std::string_view s) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr == s.data()) return std::nullopt;
    return v;
}

// The number after "<key>:" (blanks skipped) on the line starting with key.
std::optional<std::uint64_t> KeyValue(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // The key must be followed directly by ':', so a key like "Active" does not match a line
        // "Active(anon):".
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            return Number(line);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> BootTime() {
    const auto stat = ReadSmall("/proc/stat");
    if (!stat) return std::nullopt;
    // The leading newline keeps the match at the start of a line; 7 is the length of "\nbtime ".
    const std::size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    const auto v = Number(std::string_view(*stat).substr(at + 7));
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

}  // namespace

std::optional<std::uint64_t> ParseStatStartTicks(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // After ")": field 3 (state) onwards; the start time is field 22.
    std::size_t pos = close + 1;
    // Example: "42 (a b) S 1 ..." splits after the last ')' into "S", "1", ... as fields 3, 4,
    // ...; blanks inside the name are never counted.
    for (int field = 3; field <= 22; ++field) {
        while (pos < stat.size() && stat[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < stat.size() && stat[pos] != ' ' && stat[pos] != '\n') ++pos;
        // An empty field means the text ended before field 22.
        if (start == pos) return std::nullopt;
        if (field == 22) {
            const std::string_view token = stat.substr(start, pos - start);
            std::uint64_t v = 0;
            const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
            // The whole token must be digits, unlike Number, which accepts a trailing tail.
            if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ParseVmRss(std::string_view status) {
    const auto kb = KeyValue(status, "VmRSS");
    if (!kb) return std::nullopt;
    return *kb * 1024;
}

std::optional<MemoryStatus> ParseMeminfo(std::string_view meminfo) {
    const auto total = KeyValue(meminfo, "MemTotal");
    // A zero total is refused, as it divides the load below.
    if (!total || *total == 0) return std::nullopt;
    auto available = KeyValue(meminfo, "MemAvailable");
    if (!available) {
        const auto free = KeyValue(meminfo, "MemFree");
        if (!free) return std::nullopt;
        available = *free + KeyValue(meminfo, "Buffers").value_or(0) +
                    KeyValue(meminfo, "Cached").value_or(0);
    }
    // Clamping keeps total minus available from wrapping around as unsigned.
    if (*available > *total) available = total;
    MemoryStatus m;
    m.totalPhysical = *total * 1024;
    m.availablePhysical = *available * 1024;
    // Rounds to the nearest percent: total 1000 kB and available 333 kB give (667*100 + 500) /
    // 1000 = 67.
    m.load = static_cast<unsigned>(((*total - *available) * 100 + *total / 2) / *total);
    return m;
}

std::optional<std::int64_t> ProcessStartTime(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto ticks = ParseStatStartTicks(*stat);
    const auto boot = BootTime();
    const long hz = sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0) return std::nullopt;
    // Ticks divide by the rate with the fraction dropped: btime 1000, 250 ticks at 100 per second
    // give 1000 + 2 = 1002.
    return *boot + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(hz));
}

std::optional<std::uint64_t> ProcessWorkingSet(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto status = ReadSmall("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    return ParseVmRss(*status);
}

std::optional<MemoryStatus> QueryMemoryStatus() {
    const auto text = ReadSmall("/proc/meminfo");
    if (!text) return std::nullopt;
    return ParseMeminfo(*text);
}

}  // namespace korva::platform
