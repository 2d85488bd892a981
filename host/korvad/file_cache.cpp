#include "host/korvad/file_cache.h"

#include <mutex>

namespace korva::korvad {

std::shared_ptr<const std::string> SmallFileCache::Find(const std::string& path, const FileVersion& version) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.version == version)) return nullptr;
    return it->second.content;
}

void SmallFileCache::Put(const std::string& path, const FileVersion& version, std::string content) {
    if (content.size() > max_file_ || content.size() != version.size) return;
    const std::size_t cost = content.size() + path.size();
    if (cost > budget_) return;
    auto value = std::make_shared<const std::string>(std::move(content));
    std::unique_lock lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
        bytes_ -= it->second.content->size() + path.size();
        entries_.erase(it);
    }
    // Full: start over. The files asked for often come back at once, and a
    // site larger than the budget gains little from any smarter choice.
    if (bytes_ + cost > budget_) {
        entries_.clear();
        bytes_ = 0;
    }
    entries_.emplace(path, Entry{version, std::move(value)});
    bytes_ += cost;
}

std::size_t SmallFileCache::bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
}

}  // namespace korva::korvad
