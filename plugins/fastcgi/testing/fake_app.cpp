// A FastCGI application for fault injection. It accepts connections on
// descriptor 0, as a pool's process does, finishes its request on SIGTERM
// before it exits, and answers according to argv[1]:
//   echo      headers, then the FCGI_STDIN bytes as body
//   stubborn  like echo, but ignores SIGTERM
//   params    headers, then every parameter as a NAME=VALUE line
//   pid       headers, then its process id
//   slow      like pid, after 300 ms
//   stderr    an FCGI_STDERR record, then a normal answer
//   big       one FCGI_STDOUT record of 65535 bytes with 1 padding byte
//   unknown   an FCGI_UNKNOWN_TYPE (11) record
//   garbage   bytes that are no records, then closes
//   short     announces 65535 bytes of FCGI_STDOUT, sends 10, closes
//   cut       headers and 5000 body bytes, then closes without FCGI_END_REQUEST
//   close     closes every connection without reading
//   silent    reads the request and never answers
//   die       reads the request, then kills itself with SIGKILL
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ReadN(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteN(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

std::string Record(int type, uint16_t id, const std::string& content, int padding = -1) {
    if (padding < 0) padding = static_cast<int>((8 - content.size() % 8) % 8);
    std::string r(8, '\0');
    r[0] = 1;
    r[1] = static_cast<char>(type);
    r[2] = static_cast<char>(id >> 8);
    r[3] = static_cast<char>(id & 0xFF);
    r[4] = static_cast<char>(content.size() >> 8);
    r[5] = static_cast<char>(content.size() & 0xFF);
    r[6] = static_cast<char>(padding);
    return r + content + std::string(static_cast<size_t>(padding), '\0');
}

struct Request {
    uint16_t id = 0;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
};

size_t Length(const std::string& s, size_t* pos) {
    unsigned char b = static_cast<unsigned char>(s[*pos]);
    if (b < 128) {
        ++*pos;
        return b;
    }
    size_t n = ((b & 0x7F) << 24) | (static_cast<unsigned char>(s[*pos + 1]) << 16) |
               (static_cast<unsigned char>(s[*pos + 2]) << 8) | static_cast<unsigned char>(s[*pos + 3]);
    *pos += 4;
    return n;
}

bool ReadRequest(int fd, Request* req) {
    std::string params;
    bool params_done = false, stdin_done = false, has_body = true;
    while (!(params_done && stdin_done)) {
        unsigned char h[8];
        if (!ReadN(fd, h, 8)) return false;
        size_t len = (h[4] << 8) | h[5];
        std::string content(len + h[6], '\0');
        if (!content.empty() && !ReadN(fd, content.data(), content.size())) return false;
        content.resize(len);
        req->id = static_cast<uint16_t>((h[2] << 8) | h[3]);
        if (h[1] == 4) {
            if (len == 0) {
                params_done = true;
                size_t pos = 0;
                while (pos < params.size()) {
                    size_t nl = Length(params, &pos), vl = Length(params, &pos);
                    req->params.emplace_back(params.substr(pos, nl), params.substr(pos + nl, vl));
                    pos += nl + vl;
                }
                for (auto& [n, v] : req->params)
                    if (n == "CONTENT_LENGTH" && v == "0") has_body = false;
                if (!has_body) stdin_done = true;
            } else {
                params += content;
            }
        } else if (h[1] == 5) {
            if (len == 0) stdin_done = true;
            req->body += content;
        }
    }
    return true;
}

void Answer(int fd, const Request& req, const std::string& body) {
    std::string text = "Content-type: text/plain\r\n\r\n" + body;
    std::string out;
    for (size_t pos = 0; pos < text.size(); pos += 65535)
        out += Record(6, req.id, text.substr(pos, 65535));
    out += Record(3, req.id, std::string(8, '\0'));
    WriteN(fd, out);
}

volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "echo";
    signal(SIGPIPE, SIG_IGN);
    // Like php-cgi: SIGTERM ends the process once the current request is done.
    struct sigaction term = {};
    term.sa_handler = OnTerm;
    sigaction(SIGTERM, &term, nullptr);
    if (mode == "stubborn") signal(SIGTERM, SIG_IGN);
    for (;;) {
        if (g_stop) return 0;
        int fd = accept(0, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (mode == "close") {
            close(fd);
            continue;
        }
        Request req;
        if (!ReadRequest(fd, &req)) {
            close(fd);
            continue;
        }
        if (mode == "echo" || mode == "stubborn") {
            Answer(fd, req, req.body);
        } else if (mode == "params") {
            std::string text;
            for (auto& [n, v] : req.params) text += n + "=" + v + "\n";
            Answer(fd, req, text);
        } else if (mode == "pid" || mode == "slow") {
            if (mode == "slow") usleep(300000);
            Answer(fd, req, std::to_string(getpid()));
        } else if (mode == "stderr") {
            WriteN(fd, Record(7, req.id, "warning from the application"));
            Answer(fd, req, "after stderr");
        } else if (mode == "big") {
            std::string content = "Content-type: text/plain\r\n\r\n";
            content += std::string(65535 - content.size(), 'x');
            WriteN(fd, Record(6, req.id, content, 1) + Record(3, req.id, std::string(8, '\0')));
        } else if (mode == "unknown") {
            WriteN(fd, Record(11, req.id, std::string(8, '\0')));
        } else if (mode == "garbage") {
            WriteN(fd, "HTTP/1.1 200 OK\r\nthis is not FastCGI at all\r\n\r\n");
        } else if (mode == "short") {
            std::string r = Record(6, req.id, std::string(65535, 'y'), 1);
            WriteN(fd, r.substr(0, 18));
        } else if (mode == "cut") {
            WriteN(fd, Record(6, req.id, "Content-type: text/plain\r\n\r\n" + std::string(5000, 'c')));
        } else if (mode == "silent") {
            pause();
        } else if (mode == "die") {
            kill(getpid(), SIGKILL);
        }
        close(fd);
    }
}
