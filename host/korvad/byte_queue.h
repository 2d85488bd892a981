// A first-in first-out store of bytes that keeps up to a memory budget in
// memory and the rest in an anonymous spool file, so that a large request
// body or a response that its client reads slowly costs disk, not memory.
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spool.h"

namespace korva::korvad {

class ByteQueue {
public:
    // `spool_dir` empty: memory only, whatever the size.
    ByteQueue(std::size_t memory_budget, std::string spool_dir)
        : budget_(memory_budget), spool_dir_(std::move(spool_dir)) {}

    // False when the bytes could not be stored (no spool file, disk full);
    // the queue is unchanged then.
    bool Append(const void* data, std::size_t length);
    bool Append(std::string_view bytes) { return Append(bytes.data(), bytes.size()); }

    // The next contiguous bytes to send or read, at most `max` of them: a view
    // into memory, or bytes copied from the spool file into `scratch`. Empty
    // when the queue is empty or the spool cannot be read (`failed()` tells).
    std::string_view Peek(std::size_t max, std::string* scratch);
    // Drops `length` bytes from the front (at most what the last Peek showed).
    void Consume(std::size_t length);
    // Moves the oldest block of memory bytes into *out (replacing what it
    // held), when the queue starts with a whole one; false otherwise.
    bool TakeFront(std::string* out);
    // Copies up to `capacity` bytes out and consumes them.
    std::size_t Read(void* out, std::size_t capacity);

    uint64_t size() const { return memory_bytes_ + (spooled_end_ - spooled_begin_); }
    bool empty() const { return size() == 0; }
    std::size_t memory_bytes() const { return memory_bytes_; }
    bool spooled() const { return spool_ != nullptr; }
    bool failed() const { return failed_; }
    int spool_error() const { return spool_error_; }
    // Releases memory and the spool file.
    void Clear();

private:
    void PopFront();

    std::size_t budget_;
    std::string spool_dir_;
    // Memory chunks [head_, end), older than anything in the spool file. A
    // vector, not a deque: an exchange's queues are made for every request
    // and most never hold a byte, and an empty vector allocates nothing.
    std::vector<std::string> chunks_;
    std::size_t head_ = 0;
    std::size_t front_offset_ = 0;  // consumed part of chunks_[head_]
    std::size_t memory_bytes_ = 0;
    std::unique_ptr<platform::SpoolFile> spool_;
    uint64_t spooled_begin_ = 0;
    uint64_t spooled_end_ = 0;
    bool failed_ = false;
    int spool_error_ = 0;
};

}  // namespace korva::korvad
