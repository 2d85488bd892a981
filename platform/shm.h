// Named shared memory (POSIX shm): a writer creates and maps a region, readers
// open it read-only by name on every read. Objects are not shared between threads.
#pragma once

#include <cstddef>
#include <string>

namespace korva::platform {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the region fresh (replacing a stale one of the same name), sized
    // and mapped read-write. The creator unlinks the name when it closes.
    bool Create(const std::string& name, std::size_t size);
    // Maps an existing region read-only.
    bool OpenReadOnly(const std::string& name);
    void Close();

    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::string name_;
    bool owner_ = false;
};

}  // namespace korva::platform
