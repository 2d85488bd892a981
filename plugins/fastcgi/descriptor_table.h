// The module-wide table of open endpoints and connections: 128 slots, slot 0
// never handed out, so at most 127 are open at once. Thread-safe.
#pragma once

#include <array>
#include <mutex>

namespace korva::fcgi {

class DescriptorTable {
public:
    static constexpr int kSlots = 128;

    // Takes a free slot for `fd`; returns its index (1..127), or 0 when full.
    int Acquire(int fd);
    void Release(int slot);
    int InUse() const;

private:
    mutable std::mutex mu_;
    std::array<int, kSlots> fds_{};  // 0: free (slot 0 stays unused)
};

}  // namespace korva::fcgi
