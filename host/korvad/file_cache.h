// The content of small static files, kept between requests so that a file
// asked for again costs one look at its metadata instead of an open, a read
// and a close. An entry is used only while the file is still the very one it
// was read from: same device and inode, size, modification and change times
// (nanoseconds), so a file edited, replaced, truncated or chmod-ed is read
// afresh on its next request. Shared by every thread that serves files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace korva::korvad {

// What identifies one version of a file.
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

class SmallFileCache {
public:
    // Keeps files of up to `max_file` bytes, `budget` bytes of them in all.
    SmallFileCache(std::size_t budget, std::size_t max_file) : budget_(budget), max_file_(max_file) {}

    // The cached content of `path` if it is still `version`; null otherwise.
    std::shared_ptr<const std::string> Find(const std::string& path, const FileVersion& version) const;
    // Keeps `content` as `version` of `path` (too large a file is not kept).
    void Put(const std::string& path, const FileVersion& version, std::string content);

    std::size_t max_file() const { return max_file_; }
    std::size_t bytes() const;

private:
    struct Entry {
        FileVersion version;
        std::shared_ptr<const std::string> content;
    };
    const std::size_t budget_;
    const std::size_t max_file_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace korva::korvad
