// The listener table: traffic counters per listener and the per-cycle speeds
// derived from them. Pure data with no locking; the monitor guards it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace korva::status {

// A total at or beyond this restarts from 0 at the next sampling cycle.
constexpr int64_t kTotalResetAt = 922337203685477632;

struct ListenerCounters {
    uintptr_t listener = 0;
    int32_t up_speed = 0;     // bytes up during the last sampling cycle
    int64_t up_total = 0;     // bytes up since the entry was created
    int64_t up_previous = 0;  // up_total at the previous sampling cycle
    int64_t down_total = 0;
    int64_t down_previous = 0;
    int32_t down_speed = 0;
};

class TrafficTable {
public:
    TrafficTable() = default;
    // A table in a given state, for tests of the cycle arithmetic.
    explicit TrafficTable(std::vector<ListenerCounters> entries) : entries_(std::move(entries)) {}

    // Counts bytes of hook kind 5 (up) or 6 (down) for a listener. A listener
    // seen for the first time gets an entry, whatever the kind.
    void Add(uintptr_t listener, int32_t kind, int32_t bytes);
    // One sampling cycle over every entry: speeds from the change since the
    // previous cycle, then the reset of totals that grew too large.
    void Sample();

    const std::vector<ListenerCounters>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<ListenerCounters> entries_;  // in the order first seen
};

}  // namespace korva::status
