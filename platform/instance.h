// Process-wide facts and guards of a server process: one server per server
// root (an exclusive lock on a file that records the holder's pid), the
// descriptor limit, and whether another process of ours is alive. Called from
// the main thread at start; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace korva::platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();  // releases the lock (the file stays)
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock on `path` without waiting and writes this process's id
    // into the file. False when another process holds it (*holder_pid set to
    // the id it recorded, 0 when unknown) or the file cannot be opened
    // (*error set).
    bool Acquire(const std::string& path, int* holder_pid, std::string* error);

private:
    int fd_ = -1;
};

// Raises the soft limit of open descriptors to the hard limit; returns the
// soft limit in force afterwards.
std::size_t RaiseDescriptorLimit();

// Whether process `pid` is alive and runs the same program file name as the
// calling process (so that a recycled pid of an unrelated program does not
// count as one of ours).
bool SameProgramAlive(int pid);

}  // namespace korva::platform
