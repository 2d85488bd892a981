#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using korva::platform::Event;

TEST(EventTest, ManualResetReleasesEveryWaiterUntilReset) {
    Event ev(Event::Mode::kManualReset);
    EXPECT_FALSE(ev.WaitFor(0));
    // A negative timeout behaves as 0 and reports the unsignalled state without waiting.
    EXPECT_FALSE(ev.WaitFor(-5));

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            ev.Wait();
            ++released;
        });
    }
    ev.Set();
    for (auto& t : waiters) t.join();
    // All four got through because the single Set stayed up for every waiter.
    EXPECT_EQ(released, 4);
    EXPECT_TRUE(ev.WaitFor(0));  // stays signalled
    EXPECT_TRUE(ev.IsSet());
    ev.Reset();
    EXPECT_FALSE(ev.WaitFor(10));
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
    Event ev(Event::Mode::kAutoReset, /*signalled=*/true);
    EXPECT_TRUE(ev.IsSet());
    EXPECT_TRUE(ev.WaitFor(0));
    // WaitFor(0) on an auto-reset event consumes the signal, so a second test right after it
    // fails.
    EXPECT_FALSE(ev.WaitFor(0));  // consumed by the release

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The long timeout only bounds a broken run; each waiter should be released far
            // sooner.
            if (ev.WaitFor(10000)) ++released;
        });
    }
    for (int i = 0; i < 3; ++i) {
        ev.Set();
        // The next Set must not merge with this one: wait until it is taken.
        while (ev.IsSet()) std::this_thread::yield();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released, 3);
    EXPECT_FALSE(ev.IsSet());
}

TEST(EventTest, SetBeforeWaitIsNotLost) {
    Event ev(Event::Mode::kAutoReset);
    ev.Set();
    std::thread t([&] { ev.Wait(); });
    t.join();
    // The thread found the flag already up and took it, which leaves the event reset.
    EXPECT_FALSE(ev.IsSet());
}

}  // namespace
