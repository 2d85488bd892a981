// Stream sockets for talking to local application processes: Unix listening
// sockets and TCP listeners handed to children, client connections with an
// I/O time-out, whole reads and writes. Descriptors are close-on-exec; errors
// are errno values. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korva::platform {

// A listening Unix stream socket at `path`. A stale socket file left at the
// path is replaced; one that a live process still accepts on is not
// (EADDRINUSE), nor any other kind of file (EEXIST). Returns the descriptor,
// or -1 with *error set.
int ListenUnix(const std::string& path, int backlog, int* error);
// A TCP socket bound to `port` on every local address, listening.
int ListenTcp(uint16_t port, int backlog, int* error);

enum class ConnectStatus {
    kConnected,
    kBusy,         // the listener's queue is full
    kUnknownHost,  // the host name does not resolve
    kFailed,
};

struct Connection {
    ConnectStatus status = ConnectStatus::kFailed;
    int fd = -1;
    int error = 0;
};

// Connects to a Unix socket without waiting for room in its queue.
Connection ConnectUnix(const std::string& path);
// Connects to host:port (any address the name resolves to), waiting at most
// `timeout_seconds` for the handshake.
Connection ConnectTcp(const std::string& host, uint16_t port, int timeout_seconds);

// The sockets that ConnectUnix and ConnectTcp return are non-blocking; these
// wait for them, giving up after `timeout_seconds` without progress (0: no
// limit; errno is then ETIMEDOUT).
// Reads exactly n bytes; false on an error, a time-out or an early end.
bool ReadFull(int fd, void* buffer, std::size_t n, int timeout_seconds = 0);
// Writes all n bytes (no SIGPIPE); false on an error or a time-out.
bool WriteFull(int fd, const void* data, std::size_t n, int timeout_seconds = 0);
// Like WriteFull, telling how many bytes went out before a failure.
bool WriteCounted(int fd, const void* data, std::size_t n, int timeout_seconds, std::size_t* written);
void CloseSocket(int fd);

// The longest path a Unix socket address holds.
std::size_t MaxUnixPath();

}  // namespace korva::platform
