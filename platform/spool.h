// Anonymous temporary files for data too large to keep in memory (request
// bodies, buffered responses). A spool file has no name: the system removes it
// when it is closed, even when the process dies. One object is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korva::platform {

class SpoolFile {
public:
    // A new empty file in `dir` (which must exist), readable and writable by
    // this user only. Null with *error set to errno on failure.
    static std::unique_ptr<SpoolFile> Create(const std::string& dir, int* error);
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Writes all of `data` at `offset`; false on any failure (disk full).
    bool WriteAt(uint64_t offset, const void* data, std::size_t length);
    // Up to `capacity` bytes from `offset`; 0 at the end, -1 on failure.
    long ReadAt(uint64_t offset, void* out, std::size_t capacity);
    // Gives the file's blocks back (length 0).
    void Truncate();

private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace korva::platform
