// The application sockets one I/O thread waits on for modules
// (KV_WAIT_READABLE). A module's socket lives for one request, so Asio's own
// wait would register it, re-arm it and unregister it for every request;
// here it is armed once in a readiness set of the thread's own, and the set,
// registered once, is what the event loop watches.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/readiness.h"

namespace korva::korvad {

class ReadinessWaiter {
public:
    virtual ~ReadinessWaiter() = default;
    // The socket can be read (or failed): the wait is over.
    virtual void Readable() = 0;
};

class ReadinessPoller {
public:
    // On the I/O thread that runs `io`, for as long as it runs it.
    explicit ReadinessPoller(boost::asio::io_context& io);
    ~ReadinessPoller();
    ReadinessPoller(const ReadinessPoller&) = delete;
    ReadinessPoller& operator=(const ReadinessPoller&) = delete;

    // The poller of the calling I/O thread; null on any other thread.
    static ReadinessPoller* Current();

    // Calls waiter->Readable() on this thread once `h` can be read, keeping
    // the waiter alive until then. `again`: the same waiter armed `h` before.
    // Returns the wait's token, 0 when `h` cannot be watched here.
    uint64_t Arm(intptr_t h, std::shared_ptr<ReadinessWaiter> waiter, bool again);
    // Ends the wait `token` on `h` (still open) before it reports.
    void Disarm(uint64_t token, intptr_t h);

private:
    struct Slot {
        uint32_t generation = 1;  // no token is 0
        std::shared_ptr<ReadinessWaiter> waiter;
    };
    void Listen();
    void Deliver();
    std::shared_ptr<ReadinessWaiter> Free(uint32_t index);

    platform::ReadinessSet set_;
    boost::asio::posix::stream_descriptor watch_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::size_t armed_ = 0;
    bool listening_ = false;
    bool broken_ = false;
};

}  // namespace korva::korvad
