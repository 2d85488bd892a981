/*
 * Wraps one socket descriptor and performs waiting reads and writes on it with poll: reads give up
 * at read_deadline_, each write wait at write_timeout_. Every call retries on EINTR, and on EAGAIN
 * it waits for readiness and tries again. The traffic callback, when set, receives each non-zero
 * byte count moved. The object owns the descriptor and closes it on destruction, so LingeringClose
 * and Shutdown can run before that.
 */
#include "host/korvad/stream.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>

namespace korva::korvad {
namespace {

// Converts a deadline into a poll timeout: time_point::max() gives -1 (wait forever), a past
// deadline gives 0, and the rest is capped at 2^30 ms to fit in an int; 1500 ms left gives 1500.
int PollMillis(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

boost::system::error_code SystemError(int e) {
    return boost::system::error_code(e, boost::system::system_category());
}

}  // namespace

SocketStream::SocketStream(int fd, TrafficFn traffic) : fd_(fd), traffic_(std::move(traffic)) {}

SocketStream::~SocketStream() {
    if (fd_ >= 0) close(fd_);
}

// A negative wake_fd leaves it out of the poll set. A readable wake descriptor returns false even
// when the socket is also ready.
bool SocketStream::WaitReadable(std::chrono::milliseconds timeout, int wake_fd) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // On EINTR the loop recomputes the remaining time from the fixed deadline, so
        // interruptions do not extend the wait.
        int r = poll(fds, wake_fd >= 0 ? 2 : 1, PollMillis(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return false;
        // Hang-up and error count as readable, so the caller's next read reports end of stream or
        // the error itself.
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

std::size_t SocketStream::ReadV(iovec* iov, int count, boost::system::error_code& ec) {
    ec = {};
    // Zero buffers read nothing and report no error.
    if (count == 0) return 0;
    for (;;) {
        ssize_t n = readv(fd_, iov, count);
        if (n > 0) {
            if (traffic_) traffic_(5, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            // A zero-byte read on a non-empty buffer set is the peer's orderly close.
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = SystemError(errno);
            return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        // Waits until read_deadline_, then loops back to readv; poll returning 0 means the
        // deadline passed.
        int r = poll(&p, 1, PollMillis(read_deadline_));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ec = SystemError(errno);
            return 0;
        }
        if (r == 0) {
            ec = boost::beast::error::timeout;
            return 0;
        }
    }
}

bool SocketStream::WaitWritable() {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
        // Each wait gets the full write_timeout_ anew; it is a per-wait limit, not a deadline for
        // the whole write.
        int r = poll(&p, 1, static_cast<int>(write_timeout_.count()));
        if (r < 0 && errno == EINTR) continue;
        // False on timeout, on error, or when only POLLERR or POLLHUP came back without POLLOUT.
        return r > 0 && (p.revents & POLLOUT);
    }
}

std::size_t SocketStream::WriteSomeV(iovec* iov, int count, boost::system::error_code& ec) {
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
            if (traffic_ && n > 0) traffic_(6, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = SystemError(errno);
            return 0;
        }
        if (!WaitWritable()) {
            ec = boost::beast::error::timeout;
            return 0;
        }
    }
}

// Advances the caller's iovec array in place, so the array is consumed by the call. Example:
// lengths {3,5} with 4 bytes sent leave the second entry at offset 1 with length 4.
bool SocketStream::WriteAll(iovec* iov, int count) {
    while (count > 0) {
        // Empty entries are skipped, so a set of only empty buffers finishes without a system
        // call.
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        boost::system::error_code ec;
        std::size_t n = WriteSomeV(iov, count, ec);
        if (ec) return false;
        while (n > 0 && count > 0) {
            std::size_t take = std::min(n, iov->iov_len);
            iov->iov_base = static_cast<char*>(iov->iov_base) + take;
            iov->iov_len -= take;
            n -= take;
            if (iov->iov_len == 0) {
                ++iov;
                --count;
            }
        }
    }
    return true;
}

bool SocketStream::WriteAll(const void* data, std::size_t length) {
    iovec iov{const_cast<void*>(data), length};
    return WriteAll(&iov, 1);
}

bool SocketStream::SendFile(int file_fd, off_t offset, std::size_t count) {
    while (count > 0) {
        // sendfile advances the local offset copy; each call moves at most 2^30 bytes.
        ssize_t n = sendfile(fd_, file_fd, &offset, std::min<std::size_t>(count, 1 << 30));
        if (n > 0) {
            if (traffic_) traffic_(6, static_cast<std::size_t>(n));
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;  // the file shrank under us
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable()) continue;
        return false;
    }
    return true;
}

// Shuts the write side so the peer sees end of stream, then reads and discards input for up to 2 s
// or 8 MiB. Closing a socket while unread input remains can make the kernel send a reset that
// discards data the peer has not read yet. The descriptor stays open until destruction.
void SocketStream::LingeringClose() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_WR);
    char sink[16384];
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::size_t dropped = 0;
    while (dropped < (8u << 20)) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, PollMillis(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(fd_, sink, sizeof sink);
        if (n <= 0) break;
        if (traffic_) traffic_(5, static_cast<std::size_t>(n));
        dropped += static_cast<std::size_t>(n);
    }
}

// Stops both directions but keeps the descriptor, which the destructor closes.
void SocketStream::Shutdown() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace korva::korvad
