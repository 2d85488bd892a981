// What korvad's front-door fuzz targets share: scratch files for their server
// root, a free port for its site, and loopback connections whose server side
// is handed to the server directly. Failures return false; the target says
// which step failed and traps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace korva::fuzz {

inline void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A loopback port nothing listens on (0: none found).
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

class Loopback {
public:
    bool Listen() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        return bind(listen_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0 && listen(listen_, 16) == 0 &&
               getsockname(listen_, reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
    }

    // A fresh connection: `client` blocking, `server` non-blocking as the
    // server takes its sockets. The server closes first, so every connection
    // leaves a TIME_WAIT entry behind; a new source address every thousand
    // keeps a long run from running out of client ports.
    bool Connect(int* client, int* server) {
        *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | (((++count_ / 1000) % 60000) + 2));
        if (bind(*client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
        if (connect(*client, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) return false;
        *server = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return *server >= 0;
    }

private:
    int listen_ = -1;
    sockaddr_in addr_{};
    uint32_t count_ = 0;
};

}  // namespace korva::fuzz
