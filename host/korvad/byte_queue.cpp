#include "host/korvad/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace korva::korvad {
namespace {
// What a new chunk reserves: a response head and a small page fit, and the
// allocation stays within malloc's per-thread cache (a larger block freed
// next to the heap's top makes malloc consolidate its free lists).
constexpr std::size_t kChunk = 1000;
constexpr std::size_t kMaxChunk = 64 * 1024;   // appends grow the last chunk up to this
}

bool ByteQueue::Append(const void* data, std::size_t length) {
    if (length == 0) return true;
    const char* p = static_cast<const char*>(data);
    // Once bytes went to the spool, later ones must follow them there, or the
    // order would be lost.
    const bool to_spool = !spool_dir_.empty() && (spooled_end_ > spooled_begin_ || memory_bytes_ + length > budget_);
    if (!to_spool) {
        // Appends share the last chunk, so that what a module wrote in many
        // small pieces (and their chunk framing) leaves in one write.
        if (head_ < chunks_.size() && chunks_.back().size() + length <= std::max(kMaxChunk, chunks_.back().capacity())) {
            chunks_.back().append(p, length);
        } else {
            std::string chunk;
            chunk.reserve(std::max(kChunk, length));
            chunk.assign(p, length);
            chunks_.push_back(std::move(chunk));
        }
        memory_bytes_ += length;
        return true;
    }
    if (!spool_) {
        spool_ = platform::SpoolFile::Create(spool_dir_, &spool_error_);
        if (!spool_) return false;
    }
    if (!spool_->WriteAt(spooled_end_, p, length)) {
        spool_error_ = ENOSPC;
        return false;
    }
    spooled_end_ += length;
    return true;
}

std::string_view ByteQueue::Peek(std::size_t max, std::string* scratch) {
    if (memory_bytes_ > 0) {
        const std::string& front = chunks_[head_];
        return std::string_view(front).substr(front_offset_, std::min(max, front.size() - front_offset_));
    }
    if (spooled_end_ == spooled_begin_ || !spool_) return {};
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(max, spooled_end_ - spooled_begin_));
    scratch->resize(want);
    long n = spool_->ReadAt(spooled_begin_, scratch->data(), want);
    if (n <= 0) {
        failed_ = true;
        return {};
    }
    return std::string_view(scratch->data(), static_cast<std::size_t>(n));
}

void ByteQueue::Consume(std::size_t length) {
    while (length > 0 && memory_bytes_ > 0) {
        std::size_t here = std::min(length, chunks_[head_].size() - front_offset_);
        front_offset_ += here;
        memory_bytes_ -= here;
        length -= here;
        if (front_offset_ == chunks_[head_].size()) {
            PopFront();
            front_offset_ = 0;
        }
    }
    if (length > 0) {
        spooled_begin_ += std::min<uint64_t>(length, spooled_end_ - spooled_begin_);
        if (spooled_begin_ == spooled_end_ && spool_) {
            // Drained: the next bytes may live in memory again.
            spool_->Truncate();
            spooled_begin_ = spooled_end_ = 0;
        }
    }
}

bool ByteQueue::TakeFront(std::string* out) {
    if (memory_bytes_ == 0 || front_offset_ != 0) return false;
    *out = std::move(chunks_[head_]);
    PopFront();
    memory_bytes_ -= out->size();
    return true;
}

void ByteQueue::PopFront() {
    std::string().swap(chunks_[head_]);  // its memory goes now, not when the slot is reused
    if (++head_ == chunks_.size()) {
        chunks_.clear();
        head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= chunks_.size()) {
        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

std::size_t ByteQueue::Read(void* out, std::size_t capacity) {
    std::size_t done = 0;
    std::string scratch;
    while (done < capacity) {
        std::string_view next = Peek(capacity - done, &scratch);
        if (next.empty()) break;
        std::memcpy(static_cast<char*>(out) + done, next.data(), next.size());
        Consume(next.size());
        done += next.size();
    }
    return done;
}

void ByteQueue::Clear() {
    chunks_.clear();
    head_ = front_offset_ = memory_bytes_ = 0;
    spool_.reset();
    spooled_begin_ = spooled_end_ = 0;
}

}  // namespace korva::korvad
