// A connected TCP socket as a Beast synchronous stream, with deadlines: every
// read waits at most until the read deadline, every write makes progress
// within the write timeout, so no client can hold a thread forever. Bytes are
// reported to a traffic observer as they move. One reader and one writer may
// use a stream at the same time (from different threads); not more.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace korva::korvad {

using Clock = std::chrono::steady_clock;

class SocketStream {
public:
    // kind 5: bytes received from the client, kind 6: bytes sent to it.
    using TrafficFn = std::function<void(int kind, std::size_t bytes)>;

    SocketStream(int fd, TrafficFn traffic);
    ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    int fd() const { return fd_; }
    void set_read_deadline(Clock::time_point deadline) { read_deadline_ = deadline; }
    void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }

    // Waits until the client sends something, the timeout passes or `wake_fd`
    // (the server's stop signal) becomes readable. True: data (or EOF) is there.
    bool WaitReadable(std::chrono::milliseconds timeout, int wake_fd);

    // Beast SyncReadStream / SyncWriteStream.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        iovec iov[8];
        int n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < 8; ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            iov[n].iov_base = b.data();
            iov[n].iov_len = b.size();
            ++n;
        }
        return ReadV(iov, n, ec);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        iovec iov[16];
        int n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n < 16; ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            iov[n].iov_base = const_cast<void*>(b.data());
            iov[n].iov_len = b.size();
            ++n;
        }
        return WriteSomeV(iov, n, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Writes every byte of the vectors (which it consumes) or fails.
    bool WriteAll(iovec* iov, int count);
    bool WriteAll(const void* data, std::size_t length);
    // Sends `count` bytes of a file from `offset` (the kernel copies them).
    bool SendFile(int file_fd, off_t offset, std::size_t count);

    // Half-close: no more bytes to the client, then read and drop what it
    // still sends for a moment, so that its last request is not answered by a
    // reset that destroys the response it has not read yet.
    void LingeringClose();
    // Ends blocked reads and writes at once (server shutdown).
    void Shutdown();

private:
    std::size_t ReadV(iovec* iov, int count, boost::system::error_code& ec);
    std::size_t WriteSomeV(iovec* iov, int count, boost::system::error_code& ec);
    bool WaitWritable();

    int fd_;
    TrafficFn traffic_;
    Clock::time_point read_deadline_ = Clock::time_point::max();
    std::chrono::milliseconds write_timeout_{30000};
};

}  // namespace korva::korvad
