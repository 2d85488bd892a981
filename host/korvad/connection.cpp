#include "host/korvad/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "host/core/variables.h"
#include "host/korvad/static_files.h"
#include "host/korvad/stream.h"
#include "platform/strings.h"

namespace korva::korvad {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::buffer_body>;
constexpr std::size_t kBodyReadSize = 64 * 1024;
using platform::EqualsNoCase;

constexpr std::size_t kHeaderLimit = 16 * 1024;  // request line and header fields
constexpr std::size_t kUriLimit = 4095;
constexpr std::size_t kDrainLimit = 1 << 20;  // unread body we still swallow to keep a connection
constexpr uint64_t kSmallFile = 64 * 1024;  // sent from memory with its header

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

const std::string& Software(Server& server) { return server.host().options().server_software; }

// The Date field's text, made once a second per thread rather than per response.
std::string_view CurrentHttpDate() {
    thread_local time_t made_for = -1;
    thread_local std::string text;
    time_t now = time(nullptr);
    if (now != made_for) {
        text = HttpDate(now);
        made_for = now;
    }
    return text;
}

bool HasLineBreak(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

void AddressText(const sockaddr_storage& a, std::string* host, std::string* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        *port = std::to_string(ntohs(in->sin_port));
    } else if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = std::to_string(ntohs(in6->sin6_port));
    }
    *host = text;
}

// One request and its response. The exchange the core holds points here; the
// connection's stream, buffer and parser are only touched through the two
// gates, which the connection thread closes before it moves on.
struct Transaction : std::enable_shared_from_this<Transaction> {
    Transaction(Server& s, SocketStream& st, beast::flat_buffer& b) : server(s), stream(st), buffer(b) {}
    ~Transaction() {
        if (file_fd >= 0) close(file_fd);
    }

    Server& server;
    SocketStream& stream;
    beast::flat_buffer& buffer;
    Parser parser;

    // Request facts, fixed before the core sees the request.
    unsigned version = 11;
    bool head_method = false;
    bool client_keep_alive = true;
    bool expect_continue = false;
    bool prebuffered = false;  // a chunked body, read whole before dispatch
    std::string body;
    std::size_t body_pos = 0;

    // Body side (read_mu).
    std::mutex read_mu;
    bool read_open = true;
    bool body_failed = false;
    beast::error_code body_error;

    // Response side (write_mu).
    enum class Framing { kNone, kLength, kChunked, kClose };
    std::mutex write_mu;
    bool write_open = true;
    bool continue_sent = false;
    bool head_built = false;
    bool head_out = false;
    std::string head;
    Framing framing = Framing::kNone;
    uint64_t declared = 0;
    uint64_t sent = 0;
    bool keep_alive = true;
    bool broken = false;
    int status = 0;
    int file_fd = -1;  // a static file sent when the response finishes
    uint64_t file_size = 0;

    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;

    // ---- body
    uint32_t ReadBody(void* out, uint32_t capacity) {
        std::lock_guard lock(read_mu);
        if (!read_open || capacity == 0) return 0;
        if (prebuffered) {
            std::size_t n = std::min<std::size_t>(capacity, body.size() - body_pos);
            std::memcpy(out, body.data() + body_pos, n);
            body_pos += n;
            return static_cast<uint32_t>(n);
        }
        if (body_failed || parser.is_done()) return 0;
        SendContinue();
        return ReadParsed(out, capacity);
    }

    // Next body bytes through the parser (read_mu held or no other reader).
    uint32_t ReadParsed(void* out, uint32_t capacity) {
        stream.set_read_deadline(Clock::now() + server.timeouts().io);
        // Beast reads no more than the buffer's spare room (512 bytes at
        // least), so a body would otherwise arrive in a few hundred bytes per
        // system call.
        if (buffer.capacity() < kBodyReadSize) buffer.reserve(kBodyReadSize);
        auto& b = parser.get().body();
        b.data = out;
        b.size = capacity;
        b.more = true;
        while (!parser.is_done()) {
            beast::error_code ec;
            http::read_some(stream, buffer, parser, ec);
            if (ec == http::error::need_buffer) break;
            if (ec) {
                body_failed = true;
                body_error = ec;
                break;
            }
            if (b.size < capacity) break;
        }
        uint32_t n = capacity - static_cast<uint32_t>(b.size);
        b.data = nullptr;
        b.size = 0;
        return n;
    }

    void SendContinue() {
        std::lock_guard lock(write_mu);
        if (!expect_continue || continue_sent || head_out || !write_open) return;
        continue_sent = true;
        if (!stream.WriteAll(kContinue, sizeof kContinue - 1)) broken = true;
    }

    // ---- response (write_mu held)
    void BuildHead(int code, std::string_view reason, const host::HeaderList& headers) {
        head_built = true;
        status = code;
        const bool no_body = head_method || code < 200 || code == 204 || code == 304;
        std::optional<uint64_t> length;
        bool has_date = false, has_server = false;
        std::string fields;
        fields.reserve(256);
        for (const auto& [name, value] : headers) {
            if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) continue;
            if (EqualsNoCase(name, "Content-Length")) {
                uint64_t v = 0;
                bool ok = !value.empty() && value.size() <= 19;
                for (char c : value) ok = ok && c >= '0' && c <= '9';
                if (ok && !length) {
                    for (char c : value) v = v * 10 + static_cast<uint64_t>(c - '0');
                    length = v;
                }
                continue;
            }
            // Framing and connection management are ours.
            if (EqualsNoCase(name, "Transfer-Encoding") || EqualsNoCase(name, "Connection") ||
                EqualsNoCase(name, "Keep-Alive"))
                continue;
            if (EqualsNoCase(name, "Date")) has_date = true;
            if (EqualsNoCase(name, "Server")) has_server = true;
            fields += name;
            fields += ": ";
            fields += value;
            fields += "\r\n";
        }
        if (no_body) {
            framing = Framing::kNone;
            if (head_method && length) fields += "Content-Length: " + std::to_string(*length) + "\r\n";
        } else if (length) {
            framing = Framing::kLength;
            declared = *length;
            fields += "Content-Length: " + std::to_string(*length) + "\r\n";
        } else if (version >= 11) {
            framing = Framing::kChunked;
            fields += "Transfer-Encoding: chunked\r\n";
        } else {
            framing = Framing::kClose;
            keep_alive = false;
        }
        keep_alive = keep_alive && client_keep_alive && !server.stopping();
        if (!has_date) {
            fields += "Date: ";
            fields += CurrentHttpDate();
            fields += "\r\n";
        }
        if (!has_server) {
            fields += "Server: ";
            fields += Software(server);
            fields += "\r\n";
        }
        if (!keep_alive)
            fields += "Connection: close\r\n";
        else if (version < 11)
            fields += "Connection: keep-alive\r\n";
        std::string_view reason_text = HasLineBreak(reason) || reason.empty() ? host::ReasonPhrase(code) : reason;
        head.reserve(fields.size() + reason_text.size() + 20);
        head = "HTTP/1.1 ";
        head += std::to_string(code);
        head += ' ';
        head += reason_text;
        head += "\r\n";
        head += fields;
        head += "\r\n";
    }

    bool Write(iovec* iov, int count) {
        if (!stream.WriteAll(iov, count)) {
            broken = true;
            keep_alive = false;
            return false;
        }
        head_out = true;
        return true;
    }

    bool SendHead(const host::ResponseHead& h) {
        std::lock_guard lock(write_mu);
        if (!write_open || head_built) return false;
        BuildHead(h.status, h.reason, h.headers);
        return true;
    }

    bool SendBody(const void* data, std::size_t length) {
        std::lock_guard lock(write_mu);
        if (!write_open || broken) return false;
        if (!head_built) BuildHead(200, "OK", {});
        if (framing == Framing::kNone || length == 0) return true;
        if (framing == Framing::kLength) {
            if (sent + length > declared) {
                // More than the module declared: the client would take the
                // excess for the next response. Cut it and end the connection.
                length = static_cast<std::size_t>(declared - sent);
                keep_alive = false;
                if (length == 0) return true;
            }
        }
        iovec iov[4];
        int n = 0;
        if (!head_out) iov[n++] = {head.data(), head.size()};
        char prefix[24];
        if (framing == Framing::kChunked) {
            int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", length);
            iov[n++] = {prefix, static_cast<std::size_t>(len)};
        }
        iov[n++] = {const_cast<void*>(data), length};
        if (framing == Framing::kChunked) iov[n++] = {const_cast<char*>("\r\n"), 2};
        if (!Write(iov, n)) return false;
        sent += length;
        return true;
    }

    void Finish() {
        {
            std::lock_guard lock(write_mu);
            if (write_open && !broken) {
                if (!head_built) BuildHead(200, "OK", {{"Content-Length", "0"}});
                iovec iov[2];
                int n = 0;
                if (!head_out) iov[n++] = {head.data(), head.size()};
                std::string small;
                if (file_fd >= 0 && framing == Framing::kLength && file_size <= kSmallFile &&
                    ReadSmallFile(&small)) {
                    // Header and a small file leave in one write, so in one segment.
                    iov[n++] = {small.data(), small.size()};
                    Write(iov, n);
                    sent = small.size();
                } else if (file_fd >= 0 && framing == Framing::kLength) {
                    if (Write(iov, n) && !stream.SendFile(file_fd, 0, file_size)) {
                        broken = true;
                        keep_alive = false;
                    }
                    sent = file_size;
                } else {
                    if (framing == Framing::kChunked) iov[n++] = {const_cast<char*>("0\r\n\r\n"), 5};
                    if (n > 0) Write(iov, n);
                }
                if (framing == Framing::kLength && sent < declared) keep_alive = false;
            }
        }
        {
            std::lock_guard lock(done_mu);
            done = true;
        }
        done_cv.notify_all();
    }

    // The module's source failed mid-response: no chunk terminator, no
    // padding up to a declared length, and the connection closes, so the
    // client sees a truncated response instead of a complete one.
    void Abort() {
        {
            std::lock_guard lock(write_mu);
            keep_alive = false;
            broken = true;
        }
        {
            std::lock_guard lock(done_mu);
            done = true;
        }
        done_cv.notify_all();
    }

    bool ReadSmallFile(std::string* out) {
        out->resize(static_cast<std::size_t>(file_size));
        std::size_t got = 0;
        while (got < out->size()) {
            ssize_t r = pread(file_fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;  // shrank under us: sendfile's path reports it
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // After this the exchange never touches the connection again.
    void Close() {
        {
            std::lock_guard lock(read_mu);
            read_open = false;
        }
        std::lock_guard lock(write_mu);
        write_open = false;
    }
};

class ConnectionExchange : public host::Exchange {
public:
    explicit ConnectionExchange(std::shared_ptr<Transaction> tx) : tx_(std::move(tx)) {}
    uint32_t ReadBody(void* buffer, uint32_t capacity) override { return tx_->ReadBody(buffer, capacity); }
    bool SendHead(const host::ResponseHead& head) override { return tx_->SendHead(head); }
    bool SendBody(const void* data, std::size_t length) override { return tx_->SendBody(data, length); }
    void Finish() override { tx_->Finish(); }
    void Abort() override { tx_->Abort(); }

private:
    std::shared_ptr<Transaction> tx_;
};

// A response written by the connection itself, for requests the core never saw.
void WriteError(Server& server, SocketStream& stream, int status, std::string_view fragment = {}) {
    std::string page = host::ErrorPage(status, fragment, Software(server));
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(host::ReasonPhrase(status)) +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nDate: " + HttpDate(time(nullptr)) +
                       "\r\nServer: " + Software(server) + "\r\nConnection: close\r\n\r\n" + page;
    stream.WriteAll(text.data(), text.size());
}

struct Peer {
    std::string remote_addr, remote_port, local_addr, local_port;
};

class Connection {
public:
    Connection(Server& server, ListenerSlot& slot, int fd)
        : server_(server),
          slot_(slot),
          stream_(fd, [this](int kind, std::size_t n) {
              if (server_.host().HasTrafficHooks())
                  server_.host().Traffic(&slot_.listener, kind, static_cast<int32_t>(n));
          }) {
        stream_.set_write_timeout(server.timeouts().io);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            AddressText(a, &peer_.remote_addr, &peer_.remote_port);
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            AddressText(a, &peer_.local_addr, &peer_.local_port);
    }

    void Run() {
        bool first = true;
        while (!server_.stopping()) {
            if (buffer_.size() == 0) {
                const auto wait = first ? server_.timeouts().header : server_.timeouts().idle;
                if (!stream_.WaitReadable(wait, server_.wake_fd())) break;
            }
            first = false;
            if (!HandleOne()) break;
            // An idle keep-alive connection does not keep a body-sized buffer.
            if (buffer_.size() == 0 && buffer_.capacity() > kBodyReadSize / 4) buffer_.shrink_to_fit();
        }
    }

private:
    enum class After { kKeep, kClose, kLinger };

    bool HandleOne() {
        auto tx = std::make_shared<Transaction>(server_, stream_, buffer_);
        After after = Serve(*tx);
        if (after == After::kLinger) stream_.LingeringClose();
        return after == After::kKeep;
    }

    After Serve(Transaction& tx) {
        const Settings& settings = server_.config().settings;
        Parser& parser = tx.parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(settings.limit_body_bytes);

        stream_.set_read_deadline(Clock::now() + server_.timeouts().header);
        beast::error_code ec;
        http::read_header(stream_, buffer_, parser, ec);
        if (ec) return HeaderFailure(tx, ec);

        auto& req = parser.get();
        tx.version = req.version() == 10 ? 10 : 11;
        tx.head_method = req.method() == http::verb::head;
        tx.client_keep_alive = req.keep_alive();

        std::string_view target(req.target().data(), req.target().size());
        if (target.size() > kUriLimit) return Refuse(414);
        std::string_view host_header(req[http::field::host].data(), req[http::field::host].size());
        if (req.version() >= 11 && req.find(http::field::host) == req.end()) return Refuse(400);
        if (target.starts_with("http://") || target.starts_with("https://")) {
            // Absolute form: its authority stands in for the Host header.
            std::string_view rest = target.substr(target.find("//") + 2);
            std::size_t slash = rest.find('/');
            host_header = rest.substr(0, slash);
            target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        } else if (target != "*" && (target.empty() || target.front() != '/')) {
            return Refuse(400);
        }
        std::size_t question = target.find('?');
        std::string path(target.substr(0, question));
        std::string query(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));

        if (tx.version >= 11 && EqualsNoCase(std::string_view(req[http::field::expect].data(),
                                                              req[http::field::expect].size()),
                                             "100-continue"))
            tx.expect_continue = true;

        std::optional<uint64_t> content_length;
        // Modules learn the body's length from CONTENT_LENGTH, so a chunked
        // body is decoded whole first (it is bounded by LimitBodySize). A
        // small body is read whole first too: a module that hands it on to a
        // backend (a FastCGI process) then holds that backend for a memory
        // copy, not for as long as a slow client takes to upload.
        constexpr uint64_t kPrereadLimit = 1 << 20;
        const bool preread = parser.chunked() ||
                             (parser.content_length() && *parser.content_length() > 0 &&
                              *parser.content_length() <= kPrereadLimit && !parser.is_done());
        if (preread) {
            tx.SendContinue();
            if (parser.content_length()) tx.body.reserve(*parser.content_length());
            char chunk[16384];
            while (!parser.is_done()) {
                uint32_t n = tx.ReadParsed(chunk, sizeof chunk);
                tx.body.append(chunk, n);
                if (tx.body_failed) {
                    if (tx.body_error == http::error::body_limit) return Refuse(413, true);
                    if (tx.body_error.category() == http::make_error_code(http::error::bad_target).category())
                        return Refuse(400, true);
                    return After::kClose;
                }
            }
            tx.prebuffered = true;
            content_length = tx.body.size();
        } else if (parser.content_length()) {
            content_length = *parser.content_length();
        }

        const Site& site = server_.SiteFor(slot_, host_header);
        host::RequestInfo info;
        info.method = std::string(req.method_string());
        info.path = path;
        info.query = query;
        info.protocol = tx.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& field : req)
            info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        info.remote_addr = peer_.remote_addr;
        info.remote_port = peer_.remote_port;
        info.local_addr = peer_.local_addr;
        info.local_port = peer_.local_port;
        info.listener = &slot_.listener;
        info.document_root = site.doc_root;
        info.instance_id = site.instance_id;
        info.server_admin = settings.server_admin;
        info.content_length = content_length;

        auto request = server_.host().NewRequest(
            &slot_.listener, host::BuildVariables(info, Software(server_)),
            std::make_unique<ConnectionExchange>(tx.shared_from_this()));
        const std::string original_physical = request->Variable("PATH_TRANSLATED");

        std::string handled_by;
        if (server_.host().RunRequestHooks(*request) == host::Disposition::kContinue)
            Route(*request, tx, site, original_physical, &handled_by);

        bool finished;
        {
            std::unique_lock lock(tx.done_mu);
            finished = tx.done_cv.wait_for(lock, server_.timeouts().request, [&] { return tx.done; });
        }
        if (!finished) {
            request->Abandon();  // no exchange call runs or follows once this returns
            std::lock_guard lock(tx.done_mu);
            finished = tx.done;
        }
        tx.Close();
        if (!finished) {
            server_.log().Error("request not ended by " + (handled_by.empty() ? std::string("a module") : handled_by) +
                                " within " + std::to_string(server_.timeouts().request.count() / 1000) +
                                " s, abandoned: " + info.method + " " + std::string(target));
            if (!tx.head_out && !tx.broken) {
                tx.status = 504;
                WriteError(server_, stream_, 504);
            }
            AccessLog(info, tx);
            return After::kClose;
        }
        AccessLog(info, tx);

        bool keep = tx.keep_alive && !tx.broken;
        if (!tx.prebuffered && !parser.is_done() && !tx.body_failed) {
            if (tx.expect_continue && !tx.continue_sent) return After::kLinger;
            // Swallow what is left of the body so that the next request
            // starts where the client thinks it does.
            char sink[16384];
            std::size_t drained = 0;
            while (keep && !parser.is_done() && !tx.body_failed && drained < kDrainLimit)
                drained += tx.ReadParsed(sink, sizeof sink);
            if (!parser.is_done()) return After::kLinger;
        }
        if (tx.body_failed) return After::kClose;
        return keep ? After::kKeep : After::kClose;
    }

    static bool HookPathIsSafe(const std::string& physical, const std::string& doc_root) {
        if (physical.compare(0, doc_root.size(), doc_root) == 0 &&
            (physical.size() == doc_root.size() || physical[doc_root.size()] == '/'))
            return host::PathStaysInside(std::string_view(physical).substr(doc_root.size()));
        std::string_view rest(physical);
        while (!rest.empty()) {
            std::size_t slash = rest.find('/');
            if (rest.substr(0, slash) == "..") return false;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        return true;
    }

    void Route(host::Request& request, Transaction& tx, const Site& site,
               const std::string& original_physical, std::string* handled_by) {
        host::Host& host = server_.host();
        const Config& config = server_.config();
        // Only the path part routes, whether or not the URI still carries a query.
        std::string uri = request.Variable("REQUEST_URI");
        uri = uri.substr(0, uri.find('?'));
        const std::string query = request.Variable("QUERY_STRING");
        std::string physical = request.Variable("PATH_TRANSLATED");

        if (physical == original_physical) {
            // Not placed by a hook: map the (possibly rewritten) URI under doc_root.
            auto decoded = host::DecodePath(uri);
            if (!decoded || decoded->empty() || decoded->front() != '/' || !host::PathStaysInside(*decoded)) {
                host.RespondError(request, 400, "<li>The request names no valid path.</li>");
                return;
            }
            physical = site.doc_root + *decoded;
        } else if (!HookPathIsSafe(physical, site.doc_root)) {
            // A hook's path that climbs out with ".." is refused, whatever
            // rule produced it: the file system must not be reachable that way.
            host.RespondError(request, 403, "<li>The request names no valid path.</li>");
            return;
        }

        std::string script_uri = uri;
        struct stat st{};
        bool exists = stat(physical.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            if (uri.empty() || uri.back() != '/') {
                host::ResponseHead head;
                head.status = 301;
                head.reason = "Moved Permanently";
                head.headers.emplace_back("Location", uri + "/" + (query.empty() ? "" : "?" + query));
                head.headers.emplace_back("Content-Length", "0");
                host.Respond(request, head, {});
                return;
            }
            std::string dir = physical;
            if (!dir.empty() && dir.back() == '/') dir.pop_back();
            bool found = false;
            for (const std::string& page : site.default_pages) {
                if (page.empty() || page.find('/') != std::string::npos) continue;
                struct stat pst{};
                if (stat((dir + "/" + page).c_str(), &pst) == 0 && S_ISREG(pst.st_mode)) {
                    physical = dir + "/" + page;
                    script_uri = uri + page;
                    st = pst;
                    found = true;
                    // Modules see the default page as the script; REQUEST_URI stays as asked.
                    request.SetVariable("SCRIPT_NAME", script_uri);
                    request.SetVariable("URL", script_uri);
                    request.SetVariable("PATH_TRANSLATED", physical);
                    request.SetVariable("SCRIPT_FILENAME", physical);
                    break;
                }
            }
            if (!found) {
                if (config.settings.directory_listing) {
                    Listing(request, tx, dir, uri);
                } else {
                    host.RespondError(request, 404, "<li>The requested URL was not found on this server.</li>");
                }
                return;
            }
        }

        if (site.exec) {
            // The script's extension decides; a hook's physical path counts too,
            // so that a mapped script is never sent out as a file.
            bool mapped = false;
            host::Plugin* plugin = server_.HandlerFor(Extension(script_uri), &mapped);
            if (!mapped) plugin = server_.HandlerFor(Extension(physical), &mapped);
            if (mapped) {
                *handled_by = plugin ? plugin->name() : "an unavailable module";
                if (!plugin) server_.log().Error("no initialised module for " + script_uri);
                host.Dispatch(request, plugin);
                return;
            }
        }

        const std::string method = request.Variable("REQUEST_METHOD");
        if (method != "GET" && method != "HEAD") {
            host::ResponseHead head;
            head.status = 405;
            head.reason = std::string(host::ReasonPhrase(405));
            std::string page = host::ErrorPage(405, "", Software(server_));
            head.headers = {{"Allow", "GET, HEAD"},
                            {"Content-Type", "text/html; charset=utf-8"},
                            {"Content-Length", std::to_string(page.size())}};
            host.Respond(request, head, page);
            return;
        }
        int fd = exists && S_ISREG(st.st_mode) ? open(physical.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            host.RespondError(request, 404, "<li>The requested URL was not found on this server.</li>");
            return;
        }
        const std::string modified = HttpDate(st.st_mtime);
        std::string since = request.Variable("HTTP_IF_MODIFIED_SINCE");
        auto since_time = ParseHttpDate(since);
        if (since_time && st.st_mtime <= *since_time) {
            close(fd);
            host::ResponseHead head;
            head.status = 304;
            head.reason = "Not Modified";
            head.headers.emplace_back("Last-Modified", modified);
            host.Respond(request, head, {});
            return;
        }
        host::ResponseHead head;
        head.headers = {{"Content-Type", config.MimeType(Extension(physical))},
                        {"Content-Length", std::to_string(st.st_size)},
                        {"Last-Modified", modified}};
        {
            std::lock_guard lock(tx.write_mu);
            tx.file_fd = fd;
            tx.file_size = static_cast<uint64_t>(st.st_size);
        }
        host.Respond(request, head, {});
    }

    void Listing(host::Request& request, Transaction&, const std::string& dir, const std::string& uri) {
        host::Host& host = server_.host();
        auto entries = ReadListing(dir);
        if (!entries) {
            host.RespondError(request, 403, "<li>The directory cannot be read.</li>");
            return;
        }
        std::string page = ListingPage(uri, *entries, Software(server_));
        host::ResponseHead head;
        head.headers = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Content-Length", std::to_string(page.size())}};
        host.Respond(request, head, page);
    }

    After HeaderFailure(Transaction& tx, const beast::error_code& ec) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == boost::asio::error::eof)
            return After::kClose;
        if (ec == beast::error::timeout) {
            if (buffer_.size() > 0) WriteError(server_, stream_, 408);
            return After::kClose;
        }
        if (ec == http::error::header_limit) {
            // Too much before the end of the header: a long URI when the request
            // line alone is too long (then it is still unparsed in the buffer),
            // else too many or too large fields.
            std::size_t target = tx.parser.get().target().size();
            if (target == 0) target = buffer_.size();
            return Refuse(target > kUriLimit ? 414 : 431);
        }
        if (ec == http::error::body_limit) return Refuse(413, true);
        if (ec.category() == http::make_error_code(http::error::bad_target).category()) return Refuse(400);
        return After::kClose;  // the socket failed: nobody to answer
    }

    After Refuse(int status, bool body_pending = false) {
        WriteError(server_, stream_, status);
        if (server_.config().settings.write_access_log)
            server_.log().Access(peer_.remote_addr + " - - " + AccessTime() + " \"-\" " + std::to_string(status) + " -");
        return body_pending || status == 400 || status == 431 || status == 414 ? After::kLinger : After::kClose;
    }

    void AccessLog(const host::RequestInfo& info, const Transaction& tx) {
        if (!server_.config().settings.write_access_log) return;
        auto header = [&](std::string_view name) -> std::string {
            for (const auto& [n, v] : info.headers)
                if (EqualsNoCase(n, name)) return v;
            return "-";
        };
        auto quoted = [](std::string s) {
            for (char& c : s)
                if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
            return "\"" + s + "\"";
        };
        std::string target = info.path + (info.query.empty() ? "" : "?" + info.query);
        server_.log().Access(info.remote_addr + " - - " + AccessTime() + " " +
                             quoted(info.method + " " + target + " " + info.protocol) + " " +
                             std::to_string(tx.status) + " " + std::to_string(tx.sent) + " " +
                             quoted(header("Referer")) + " " + quoted(header("User-Agent")));
    }

    Server& server_;
    ListenerSlot& slot_;
    SocketStream stream_;
    beast::flat_buffer buffer_;
    Peer peer_;
};

}  // namespace

void ServeConnection(Server& server, ListenerSlot& slot, int fd) {
    {
        Connection connection(server, slot, fd);
        connection.Run();
        // Leaves the server's table before the socket closes, so that a
        // shutdown never touches a number the kernel hands out again.
        server.Unregister(fd);
    }
    slot.listener.connections.fetch_sub(1);
}

}  // namespace korva::korvad
