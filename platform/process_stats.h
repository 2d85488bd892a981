// Figures of a process and of the machine from /proc, in place of
// GetProcessTimes, GetProcessMemoryInfo and GlobalMemoryStatusEx. Every call
// reads /proc afresh; all functions are thread-safe. The parsers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korva::platform {

// When the process started, in whole seconds since the epoch; nothing when
// the process is gone or unreadable.
std::optional<std::int64_t> ProcessStartTime(int pid);

// The process's resident set (VmRSS), Linux's working set, in bytes.
std::optional<std::uint64_t> ProcessWorkingSet(int pid);

struct MemoryStatus {
    std::uint64_t totalPhysical = 0;      // bytes
    std::uint64_t availablePhysical = 0;  // bytes
    unsigned load = 0;                    // percent of physical memory in use
};
std::optional<MemoryStatus> QueryMemoryStatus();

// Field 22 (start time, clock ticks after boot) of a /proc/<pid>/stat text.
// The command name in field 2 may hold blanks and ")": fields are counted
// from the last ")".
std::optional<std::uint64_t> ParseStatStartTicks(std::string_view stat);
// "VmRSS:   1234 kB" of a /proc/<pid>/status text, in bytes.
std::optional<std::uint64_t> ParseVmRss(std::string_view status);
// A /proc/meminfo text; MemAvailable, or MemFree + Buffers + Cached on kernels
// without it.
std::optional<MemoryStatus> ParseMeminfo(std::string_view meminfo);

}  // namespace korva::platform
