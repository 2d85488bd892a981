// An event in the Windows sense: signalled or not, reset by hand (manual
// reset) or by the one waiter it releases (auto reset). Every member may be
// called from any thread at any time.
#pragma once

#include <condition_variable>
#include <mutex>

namespace korva::platform {

class Event {
public:
    enum class Mode { kManualReset, kAutoReset };

    explicit Event(Mode mode, bool signalled = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Signals the event: a manual-reset event releases every waiter until it
    // is reset; an auto-reset event releases one waiter (now or the next to
    // come) and is reset by that release.
    void Set();
    void Reset();
    // Waits until signalled.
    void Wait();
    // Waits at most `ms` milliseconds; true when signalled, false on timeout.
    // A negative `ms` counts as 0: the state is tested without waiting.
    bool WaitFor(long long ms);
    // The current state, without consuming an auto-reset signal.
    bool IsSet() const;

private:
    const bool manual_;
    bool signalled_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace korva::platform
