#include "plugins/fastcgi/policy.h"

#include <gtest/gtest.h>

#include "plugins/fastcgi/descriptor_table.h"

namespace korva::fcgi {
namespace {

// How many processes a batch starts when every attempt succeeds.
int Started(int live, const PoolLimits& limits) {
    int batch = BatchSize(live, limits);
    int attempts = 0;
    while (MayStartAnother(attempts, batch, live, limits)) {
        ++attempts;
        ++live;
    }
    return attempts;
}

TEST(SpawnPolicy, BatchesStartThenIncrementUpToMax) {
    PoolLimits l{2, 3, 4, 600};
    EXPECT_EQ(Started(0, l), 2);  // an empty pool starts StartServers
    EXPECT_EQ(Started(2, l), 2);  // growth adds 3, stopping at 4
    EXPECT_EQ(Started(4, l), 0);
    EXPECT_EQ(Started(0, PoolLimits{0, 2, 25, 600}), 0);
    EXPECT_EQ(Started(0, PoolLimits{30, 2, 25, 600}), 25);
    // A failed attempt still counts as one.
    EXPECT_FALSE(MayStartAnother(2, 2, 0, l));
}

TEST(SpawnPolicy, BusyWhenEveryLiveProcessServes) {
    EXPECT_TRUE(AllBusy(0, 0));
    EXPECT_TRUE(AllBusy(2, 2));
    EXPECT_FALSE(AllBusy(1, 2));
}

TEST(RetirePolicy, StampsFirstThenRetiresInListOrderAfterTimeout) {
    PoolLimits l{1, 2, 25, 600};
    std::vector<int64_t> stamps(3, 0);
    int live = 3;
    EXPECT_TRUE(RetirePass(stamps, &live, l, 1000).empty());
    EXPECT_EQ(stamps, (std::vector<int64_t>{1000, 1000, 1000}));
    EXPECT_EQ(live, 3);  // stamping does not lower the count

    EXPECT_TRUE(RetirePass(stamps, &live, l, 1600).empty());  // not earlier than now yet
    EXPECT_EQ(RetirePass(stamps, &live, l, 1601), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(live, 1);

    // The third keeps its old stamp and goes first once a newcomer makes two.
    std::vector<int64_t> later = {1000, 0};
    live = 2;
    EXPECT_EQ(RetirePass(later, &live, l, 1700), (std::vector<std::size_t>{0}));
    EXPECT_EQ(later[1], 0);  // the walk stopped before the newcomer
}

TEST(RetirePolicy, TimeoutZeroNeverRetires) {
    PoolLimits l{1, 2, 25, 0};
    std::vector<int64_t> stamps(3, 0);
    int live = 3;
    for (int64_t now : {10, 1000000, 1000000000})
        EXPECT_TRUE(RetirePass(stamps, &live, l, now).empty());
    EXPECT_EQ(live, 3);
}

TEST(DescriptorTable, HoldsAt127AndReusesSlots) {
    DescriptorTable t;
    std::vector<int> slots;
    for (int i = 0; i < 127; ++i) {
        int s = t.Acquire(i);  // descriptor 0 is valid too
        ASSERT_GT(s, 0);
        slots.push_back(s);
    }
    EXPECT_EQ(t.Acquire(500), 0);
    t.Release(slots[10]);
    EXPECT_EQ(t.Acquire(500), slots[10]);
    EXPECT_EQ(t.InUse(), 127);
}

}  // namespace
}  // namespace korva::fcgi
