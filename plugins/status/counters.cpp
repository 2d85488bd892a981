#include "plugins/status/counters.h"

#include "kvapi.h"

namespace korva::status {
namespace {

// Totals wrap instead of overflowing: a signed overflow would be undefined,
// and the reset at kTotalResetAt keeps real totals far from the edge anyway.
int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Speed over one cycle, truncated to 32 bits. The very first cycle that sees
// traffic (previous still 0) reports 0, as does a cycle without change.
int32_t CycleSpeed(int64_t total, int64_t previous) {
    if (previous == total || previous == 0) return 0;
    return static_cast<int32_t>(static_cast<uint64_t>(total) - static_cast<uint64_t>(previous));
}

void SampleOne(int64_t& total, int64_t& previous, int32_t& speed) {
    speed = CycleSpeed(total, previous);
    previous = total;
    if (total >= kTotalResetAt) {
        total = 0;
        previous = 0;
    }
}

}  // namespace

void TrafficTable::Add(uintptr_t listener, int32_t kind, int32_t bytes) {
    ListenerCounters* entry = nullptr;
    for (auto& e : entries_) {
        if (e.listener == listener) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        entries_.push_back(ListenerCounters{});
        entry = &entries_.back();
        entry->listener = listener;
    }
    if (kind == KV_HOOK_TRAFFIC_UP)
        entry->up_total = WrappingAdd(entry->up_total, bytes);
    else if (kind == KV_HOOK_TRAFFIC_DOWN)
        entry->down_total = WrappingAdd(entry->down_total, bytes);
}

void TrafficTable::Sample() {
    for (auto& e : entries_) {
        SampleOne(e.up_total, e.up_previous, e.up_speed);
        SampleOne(e.down_total, e.down_previous, e.down_speed);
    }
}

}  // namespace korva::status
