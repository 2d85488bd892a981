// A set of handles watched for readability, for an event loop that waits on
// many short-lived sockets it does not own. Each handle is armed for one
// report at a time: arming is one call to the system, the report disarms it,
// and a handle that its owner closes leaves the set by itself, so nothing has
// to be undone when a wait ends with a report. The set is itself a handle that
// is readable while reports wait, for the loop to watch. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korva::platform {

class ReadinessSet {
public:
    ReadinessSet();
    ~ReadinessSet();
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    // False when the system would not give a set (descriptors exhausted).
    bool valid() const { return set_ >= 0; }
    // The handle to watch: readable while Take has something to give.
    intptr_t handle() const { return set_; }

    // Arms `h` for one report carrying `token`. `again`: `h` was armed in this
    // set before, and probably still is (disarmed by its report), which makes
    // the cheaper call the likely one; either guess works. False when the
    // system refused (a closed or unsuitable handle).
    bool Arm(intptr_t h, uint64_t token, bool again);
    // Takes `h` out of the set before its report, while it is still open.
    void Disarm(intptr_t h);
    // The tokens of handles that became readable (or failed, or were hung
    // up on), up to `max`, without waiting. Each report disarms its handle.
    std::size_t Take(uint64_t* tokens, std::size_t max);

private:
    int set_ = -1;
};

}  // namespace korva::platform
