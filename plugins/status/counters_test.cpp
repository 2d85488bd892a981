/*
 * Tests for the listener table, built either empty and fed with Add or constructed in a given
 * state. The first two tests follow one table through a few calls. The cycle arithmetic is a table
 * of cases, and each case runs once for the up direction and once for the down direction. The last
 * tests cover what follows a reset and the wrapping of a total that Add pushes past the 64-bit
 * maximum.
 */
#include "plugins/status/counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kvapi.h"

namespace korva::status {
namespace {

TEST(TrafficTableTest, EntriesAppearInFirstSeenOrderWhateverTheKind) {
    TrafficTable t;
    t.Add(20, KV_HOOK_TRAFFIC_DOWN, 100);
    // 123: A negative byte count is added as it stands, so listener 20 ends with 7 + (-2) = 5
    // bytes up.
    t.Add(10, 3, 999);  // an unknown kind still makes the entry, counting nothing
    t.Add(20, KV_HOOK_TRAFFIC_UP, 7);
    t.Add(20, KV_HOOK_TRAFFIC_UP, -2);
    t.Add(10, KV_HOOK_TRAFFIC_UP, 5);
    ASSERT_EQ(t.entries().size(), 2u);
    EXPECT_EQ(t.entries()[0].listener, 20u);
    EXPECT_EQ(t.entries()[0].up_total, 5);
    EXPECT_EQ(t.entries()[0].down_total, 100);
    EXPECT_EQ(t.entries()[1].listener, 10u);
    EXPECT_EQ(t.entries()[1].up_total, 5);
    EXPECT_EQ(t.entries()[1].down_total, 0);
}

TEST(TrafficTableTest, SpeedIsTheChangeOverOneCycleAfterTheFirst) {
    TrafficTable t;
    t.Add(1, KV_HOOK_TRAFFIC_UP, 1000);
    t.Add(1, KV_HOOK_TRAFFIC_DOWN, 10);
    // This cycle reports 0, but it still moves the totals into previous: up_previous becomes 1000
    // and down_previous becomes 10.
    t.Sample();  // first cycle with traffic: previous was 0
    EXPECT_EQ(t.entries()[0].up_speed, 0);
    EXPECT_EQ(t.entries()[0].down_speed, 0);
    t.Add(1, KV_HOOK_TRAFFIC_UP, 1536);
    t.Sample();
    // The speed is 2536 - 1000 = 1536. Down had no new bytes, so its total equals its previous and
    // it reports 0.
    EXPECT_EQ(t.entries()[0].up_speed, 1536);
    EXPECT_EQ(t.entries()[0].down_speed, 0);
    EXPECT_EQ(t.entries()[0].up_previous, 2536);
    t.Sample();  // a quiet cycle
    EXPECT_EQ(t.entries()[0].up_speed, 0);
    EXPECT_EQ(t.entries()[0].up_total, 2536);
}

// For the reset cases the speed is taken before the reset, because SampleOne computes it first.
// The truncation case gives (2^32 + 105) - 100 = 2^32 + 5, whose low 32 bits are 5. In the edge
// case kMax - 1 = 2^63 - 2 has low 32 bits 2^32 - 2, which reads as -2, and kMax is above the
// reset, so both values go to 0.
TEST(TrafficTableTest, CycleArithmetic) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* what;
        int64_t total, previous;
        int32_t speed;
        int64_t total_after, previous_after;
    } cases[] = {
        {"below the reset", kTotalResetAt - 1, kTotalResetAt - 101, 100, kTotalResetAt - 1,
         kTotalResetAt - 1},
        {"reaching the reset: speed first", kTotalResetAt, kTotalResetAt - 1536, 1536, 0, 0},
        {"beyond the reset", kTotalResetAt + 5, kTotalResetAt - 5, 10, 0, 0},
        {"speed truncated to 32 bits", (int64_t{1} << 32) + 105, 100, 5, (int64_t{1} << 32) + 105,
         (int64_t{1} << 32) + 105},
        {"falling total", 50, 80, -30, 50, 50},
        {"near the 64-bit edge", kMax, 1, static_cast<int32_t>(-2), 0, 0},
    };
    for (const auto& c : cases) {
        for (bool down : {false, true}) {
            ListenerCounters e;
            e.listener = 1;
            (down ? e.down_total : e.up_total) = c.total;
            (down ? e.down_previous : e.up_previous) = c.previous;
            // The constructor takes the prepared entry as the table's whole state, so Sample sees
            // exactly this total and previous.
            TrafficTable t({e});
            t.Sample();
            const auto& r = t.entries()[0];
            // 187: Add lifts the total from kTotalResetAt - 10 to kTotalResetAt. The speed is then
            // kTotalResetAt - (kTotalResetAt - 20) = 20, and both values drop to 0. After that,
            // the next 300 bytes meet previous == 0 and report 0. The following 300 bytes report
            // 300.
            SCOPED_TRACE(std::string(c.what) + (down ? " (down)" : " (up)"));
            EXPECT_EQ(down ? r.down_speed : r.up_speed, c.speed);
            EXPECT_EQ(down ? r.down_total : r.up_total, c.total_after);
            EXPECT_EQ(down ? r.down_previous : r.up_previous, c.previous_after);
            // The other direction is untouched.
            EXPECT_EQ(down ? r.up_total : r.down_total, 0);
        }
    }
}

TEST(TrafficTableTest, AfterAResetTheNextCycleStartsOver) {
    ListenerCounters e;
    e.listener = 1;
    e.up_total = kTotalResetAt - 10;
    e.up_previous = kTotalResetAt - 20;
    TrafficTable t({e});
    t.Add(1, KV_HOOK_TRAFFIC_UP, 10);
    t.Sample();
    EXPECT_EQ(t.entries()[0].up_speed, 20);
    EXPECT_EQ(t.entries()[0].up_total, 0);
    t.Add(1, KV_HOOK_TRAFFIC_UP, 300);
    t.Sample();  // previous is 0 again, so this cycle reads as a first one
    EXPECT_EQ(t.entries()[0].up_speed, 0);
    t.Add(1, KV_HOOK_TRAFFIC_UP, 300);
    t.Sample();
    EXPECT_EQ(t.entries()[0].up_speed, 300);
}

// Add goes through WrappingAdd, so max + 1 becomes min instead of a signed overflow.
TEST(TrafficTableTest, TotalsWrapInsteadOfOverflowing) {
    ListenerCounters e;
    e.listener = 1;
    e.up_total = std::numeric_limits<int64_t>::max();
    TrafficTable t({e});
    t.Add(1, KV_HOOK_TRAFFIC_UP, 1);
    EXPECT_EQ(t.entries()[0].up_total, std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace korva::status
