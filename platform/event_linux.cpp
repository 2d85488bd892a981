/*
 * Builds the event on one mutex-guarded flag and a condition variable: Set raises the flag and
 * wakes waiters, the waits consume the flag themselves in auto-reset mode, and IsSet only reads
 * it.
 */
#include "platform/event.h"

#include <chrono>

namespace korva::platform {

Event::Event(Mode mode, bool signalled)
    : manual_(mode == Mode::kManualReset), signalled_(signalled) {}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    // Notifying after the lock is released spares the woken thread from blocking on the mutex at
    // once; the predicate is checked again under the lock, so this stays correct.
    if (manual_) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

void Event::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    // The flag is cleared under the same lock the waiter woke with, so only one waiter can take an
    // auto-reset signal.
    if (!manual_) signalled_ = false;
}

bool Event::WaitFor(long long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A steady clock, so that a change of the wall clock neither shortens
    // nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
    if (!manual_) signalled_ = false;
    return true;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

}  // namespace korva::platform
