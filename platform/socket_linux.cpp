/*
 * Implements socket.h on Linux with POSIX sockets. Every socket is close-on-exec, and client
 * sockets are also non-blocking, so ReadFull and WriteCounted loop on recv or send, retry on
 * EINTR, and block in WaitFor's poll only when the kernel answers EAGAIN. ListenUnix probes an
 * existing socket file with ConnectUnix before unlinking it. ConnectTcp walks the resolver's
 * address list until one handshake completes within the time-out.
 */
#include "platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korva::platform {

namespace {

// Fails for an empty path, a path with an embedded NUL, or a path that leaves no byte for the
// terminating NUL (sun_path is zeroed first). With Linux's 108-byte sun_path the longest accepted
// path is 107 bytes, which matches MaxUnixPath. Callers report every such failure as ENAMETOOLONG.
bool FillUnixAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path ||
        path.find('\0') != std::string::npos)
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Waits until `fd` is ready for `events`; false (errno ETIMEDOUT) after
// `timeout_seconds` without it (0: no limit).
bool WaitFor(int fd, short events, int timeout_seconds) {
    pollfd p = {fd, events, 0};
    // Non-positive seconds become -1, which is poll's wait without limit; 3 seconds become 3000
    // ms.
    const int timeout_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : -1;
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        // Any returned event counts, including POLLERR or POLLHUP; the caller's next recv or send
        // then reports the actual error.
        if (r > 0) return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::size_t MaxUnixPath() { return sizeof(sockaddr_un::sun_path) - 1; }

int ListenUnix(const std::string& path, int backlog, int* error) {
    sockaddr_un addr;
    if (!FillUnixAddress(path, &addr)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is not a socket and is refused
    // with EEXIST.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = EEXIST;
            return -1;
        }
        // Another live process listens there (a second server on the same
        // runtime directory): taking the path would strand its processes.
        Connection probe = ConnectUnix(path);
        // A full queue (kBusy) also means some process is listening; only a refused or otherwise
        // failed probe marks the file as stale.
        if (probe.status == ConnectStatus::kConnected || probe.status == ConnectStatus::kBusy) {
            if (probe.fd >= 0) close(probe.fd);
            *error = EADDRINUSE;
            return -1;
        }
        // The unlink result is not checked: if the file survives, the bind below fails and its
        // errno is reported.
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

int ListenTcp(uint16_t port, int backlog, int* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // Lets a restarted server bind while old connections linger in TIME_WAIT;
    // a port that something still listens on stays refused.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // IPv4 only: the listener takes connections on every local IPv4 address, not on IPv6 ones.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

Connection ConnectUnix(const std::string& path) {
    Connection c;
    sockaddr_un addr;
    if (!FillUnixAddress(path, &addr)) {
        c.error = ENAMETOOLONG;
        return c;
    }
    // Non-blocking, so connecting to a listener whose backlog is full fails at once with EAGAIN
    // instead of waiting. The returned socket stays non-blocking for the caller.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        c.error = errno;
        return c;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        c.error = errno;
        // EAGAIN is the full-queue case; ECONNREFUSED from a stale file and ENOENT from a missing
        // one both end as kFailed.
        c.status = c.error == EAGAIN ? ConnectStatus::kBusy : ConnectStatus::kFailed;
        close(fd);
        return c;
    }
    c.status = ConnectStatus::kConnected;
    c.fd = fd;
    return c;
}

Connection ConnectTcp(const std::string& host, uint16_t port, int timeout_seconds) {
    Connection c;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    // Any resolver failure, or an empty result, gives kUnknownHost with EHOSTUNREACH as the error.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
        c.status = ConnectStatus::kUnknownHost;
        c.error = EHOSTUNREACH;
        return c;
    }
    c.error = ECONNREFUSED;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        ai->ai_protocol);
        if (fd < 0) {
            c.error = errno;
            continue;
        }
        int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect usually answers EINPROGRESS; completion shows as writability, and
        // SO_ERROR then gives the handshake result. The time-out applies to each address in turn.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            int timeout_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : -1;
            int ready;
            do {
                ready = poll(&p, 1, timeout_ms);
            } while (ready < 0 && errno == EINTR);
            // ETIMEDOUT stays when poll timed out or failed, because SO_ERROR is read only after a
            // ready answer.
            int so_error = ETIMEDOUT;
            socklen_t len = sizeof so_error;
            if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            r = so_error == 0 ? 0 : -1;
            errno = so_error;
        }
        if (r == 0) {
            c.status = ConnectStatus::kConnected;
            c.fd = fd;
            c.error = 0;
            break;
        }
        c.error = errno;
        close(fd);
    }
    freeaddrinfo(list);
    return c;
}

// Returns true at once for n == 0. A zero-byte recv is the peer's end of stream and fails with
// errno left as it was; EINTR retries, and EAGAIN waits for input.
bool ReadFull(int fd, void* buffer, std::size_t n, int timeout_seconds) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLIN, timeout_seconds)) return false;
        } else if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool WriteFull(int fd, const void* data, std::size_t n, int timeout_seconds) {
    std::size_t written = 0;
    return WriteCounted(fd, data, n, timeout_seconds, &written);
}

bool WriteCounted(int fd, const void* data, std::size_t n, int timeout_seconds, std::size_t* written) {
    const char* p = static_cast<const char*>(data);
    *written = 0;
    while (*written < n) {
        // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE failure instead of a SIGPIPE
        // that would end the process.
        ssize_t r = send(fd, p + *written, n - *written, MSG_NOSIGNAL);
        if (r > 0) {
            *written += static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, timeout_seconds)) return false;
        } else if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void CloseSocket(int fd) {
    // Negative descriptors are ignored, so the fd of a failed Connection (-1) can be passed.
    if (fd >= 0) close(fd);
}

}  // namespace korva::platform
