#include "readiness_poller.h"

#include <utility>

namespace korva::korvad {

namespace asio = boost::asio;

namespace {
thread_local ReadinessPoller* t_current = nullptr;

uint32_t IndexOf(uint64_t token) { return static_cast<uint32_t>(token); }
uint32_t GenerationOf(uint64_t token) { return static_cast<uint32_t>(token >> 32); }
}  // namespace

ReadinessPoller::ReadinessPoller(asio::io_context& io) : watch_(io) {
    boost::system::error_code ec;
    if (set_.valid()) watch_.assign(static_cast<int>(set_.handle()), ec);
    broken_ = !set_.valid() || ec;
    t_current = this;
}

ReadinessPoller::~ReadinessPoller() {
    if (t_current == this) t_current = nullptr;
    // The set closes its own handle.
    boost::system::error_code ignored;
    if (watch_.is_open()) {
        watch_.cancel(ignored);
        watch_.release();
    }
}

ReadinessPoller* ReadinessPoller::Current() { return t_current; }

uint64_t ReadinessPoller::Arm(intptr_t h, std::shared_ptr<ReadinessWaiter> waiter, bool again) {
    if (broken_) return 0;
    uint32_t index;
    if (free_.empty()) {
        index = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        index = free_.back();
        free_.pop_back();
    }
    Slot& slot = slots_[index];
    const uint64_t token = (uint64_t{slot.generation} << 32) | index;
    if (!set_.Arm(h, token, again)) {
        free_.push_back(index);
        return 0;
    }
    slot.waiter = std::move(waiter);
    ++armed_;
    Listen();
    return token;
}

void ReadinessPoller::Disarm(uint64_t token, intptr_t h) {
    const uint32_t index = IndexOf(token);
    if (index >= slots_.size() || slots_[index].generation != GenerationOf(token) || !slots_[index].waiter) return;
    set_.Disarm(h);
    // Dropped once this returns, not while the slot is being freed.
    std::shared_ptr<ReadinessWaiter> gone = Free(index);
}

std::shared_ptr<ReadinessWaiter> ReadinessPoller::Free(uint32_t index) {
    Slot& slot = slots_[index];
    std::shared_ptr<ReadinessWaiter> waiter = std::move(slot.waiter);
    // A report already taken for the old wait no longer matches.
    if (++slot.generation == 0) slot.generation = 1;
    free_.push_back(index);
    --armed_;
    return waiter;
}

void ReadinessPoller::Listen() {
    if (listening_ || armed_ == 0 || broken_) return;
    listening_ = true;
    watch_.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        // Cancelled: the poller is going away with its thread.
        if (ec == asio::error::operation_aborted) return;
        listening_ = false;
        if (ec) {
            // The set cannot be watched any more: every wait goes on elsewhere
            // (a waiter that finds nothing to read asks to arm again, which
            // now refuses).
            broken_ = true;
            for (uint32_t i = 0; i < slots_.size(); ++i) {
                if (!slots_[i].waiter) continue;
                std::shared_ptr<ReadinessWaiter> waiter = Free(i);
                waiter->Readable();
            }
            return;
        }
        Deliver();
        Listen();
    });
}

void ReadinessPoller::Deliver() {
    constexpr std::size_t kBatch = 32;
    uint64_t tokens[kBatch];
    std::size_t n;
    do {
        n = set_.Take(tokens, kBatch);
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t index = IndexOf(tokens[i]);
            if (index >= slots_.size() || slots_[index].generation != GenerationOf(tokens[i]) ||
                !slots_[index].waiter)
                continue;
            // The report disarmed the socket; the waiter may arm it again.
            std::shared_ptr<ReadinessWaiter> waiter = Free(index);
            waiter->Readable();
        }
    } while (n == kBatch);
}

}  // namespace korva::korvad
