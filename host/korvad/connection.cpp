#include "host/korvad/connection.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "host/core/variables.h"
#include "host/korvad/byte_queue.h"
#include "host/korvad/compress.h"
#include "host/korvad/framing.h"
#include "host/korvad/h2.h"
#include "host/korvad/readiness_poller.h"
#include "host/korvad/request_filter.h"
#include "host/korvad/static_files.h"
#include "platform/strings.h"

namespace korva::korvad {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;
using platform::EqualsNoCase;

constexpr std::size_t kHeaderLimit = 16 * 1024;  // request line and header fields
constexpr std::size_t kUriLimit = 4095;
constexpr std::size_t kReadSize = 16 * 1024;        // one read from the client
constexpr std::size_t kBodyMemory = 64 * 1024;      // a body beyond this goes to a spool file
constexpr std::size_t kResponseMemory = 256 * 1024; // a response queue beyond this spills too
// A module that writes faster than its client reads waits once this much is
// queued on disk, so that one response cannot fill the disk.
constexpr uint64_t kResponseQueueLimit = 1ull << 30;
constexpr std::size_t kWriteSize = 64 * 1024;  // one write to the client
// One read of a file for an HTTP/2 stream: what a DATA frame carries, so that
// a stream whose window stays closed holds no more than this of it.
constexpr std::size_t kStreamWriteSize = 16 * 1024;
constexpr int kInlineWrites = 4;                // writes in a row before the reactor's turn
constexpr auto kLinger = std::chrono::seconds(2);
// A request that a module answers within this time never has its client
// watched: registering for readability costs a system call per request.
constexpr auto kWatchAfter = std::chrono::milliseconds(200);
constexpr std::size_t kLingerBytes = 1 << 20;
// A TLS handshake must be done within this (or the header time-out, if
// shorter): a client that starts one and stalls holds its state meanwhile.
constexpr auto kHandshakeTime = std::chrono::seconds(10);

// A connection between requests gives its read buffer back, so that an idle
// one costs no kReadSize; a busy one needs it again at once. Blocks of that
// size wait on their thread for the next request instead of going through
// malloc every time.
template <class T>
struct ReadBlockAllocator {
    using value_type = T;
    ReadBlockAllocator() = default;
    template <class U>
    ReadBlockAllocator(const ReadBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        Spares& spares = ThreadSpares();
        if (n * sizeof(T) == kReadSize && spares.count > 0) return static_cast<T*>(spares.blocks[--spares.count]);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        Spares& spares = ThreadSpares();
        if (n * sizeof(T) == kReadSize && spares.count < Spares::kKept) {
            spares.blocks[spares.count++] = p;
            return;
        }
        ::operator delete(p);
    }
    friend bool operator==(const ReadBlockAllocator&, const ReadBlockAllocator&) { return true; }

private:
    struct Spares {
        static constexpr int kKept = 16;
        void* blocks[kKept];
        int count = 0;
        ~Spares() {
            while (count > 0) ::operator delete(blocks[--count]);
        }
    };
    static Spares& ThreadSpares() {
        thread_local Spares spares;
        return spares;
    }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBlockAllocator<char>>;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
const char kNotFound[] = "<li>The requested URL was not found on this server.</li>";

// The Date field's text, made once a second rather than per response. One
// copy for all threads: worker threads come and go, and per-thread copies
// would be made and dropped with them.
class DateCache {
public:
    void AppendTo(std::string* out) {
        const time_t now = time(nullptr);
        std::lock_guard lock(mu_);
        if (now != made_for_) {
            const std::string text = HttpDate(now);
            length_ = std::min(text.size(), sizeof text_);
            std::memcpy(text_, text.data(), length_);
            made_for_ = now;
        }
        out->append(text_, length_);
    }

private:
    std::mutex mu_;
    time_t made_for_ = -1;
    char text_[40] = {};
    std::size_t length_ = 0;
};

void AppendHttpDate(std::string* out) {
    static DateCache cache;
    cache.AppendTo(out);
}

bool HasLineBreak(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

std::string ErrorResponse(const std::string& software, int status, bool keep_alive = false) {
    std::string page = host::ErrorPage(status, {}, software);
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(host::ReasonPhrase(status)) +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nDate: " + HttpDate(time(nullptr)) +
                       "\r\nServer: " + software + (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + page;
    return text;
}

struct Transaction;

// A module's wait for its application's answer (KV_WAIT_READABLE), on the
// connection's I/O thread: the module is called there once the answer can be
// read, and on a worker when it must wait after all (the connection's watch
// time came, the connection closed, or the module asks). The module owns the
// handle: the thread's poller watches it one report at a time, and it is never
// armed during a call, since the call may close it.
class ModuleWait : public ReadinessWaiter, public std::enable_shared_from_this<ModuleWait> {
public:
    ModuleWait(std::shared_ptr<Transaction> tx, const kv_wait& wait, korva_server* block);
    // On the I/O thread, as is everything else here.
    void Start() { Watch(); }
    // The module goes on on a worker, if it has not finished.
    void ToWorker() {
        if (ended_) return;
        Server& server = ServerOf();
        End();
        OnWorker(server);
    }
    void Readable() override {
        token_ = 0;  // the report ended the wait
        if (!ended_) Ready();
    }

private:
    void Watch();
    void Ready();
    void Release() {
        if (token_ == 0) return;
        // Only the thread that armed it can disarm it; with that thread gone
        // (shutdown), so is its set.
        if (ReadinessPoller::Current() != poller_) {
            token_ = 0;
            return;
        }
        auto self = shared_from_this();  // the poller may hold the last reference
        poller_->Disarm(std::exchange(token_, 0), wait_.handle);
    }
    void End() {
        ended_ = true;
        Release();
        tx_.reset();  // the transaction holds this wait: no cycle once it ends
    }
    Server& ServerOf() const;
    void OnWorker(Server& server);

    std::shared_ptr<Transaction> tx_;
    const kv_wait wait_;
    korva_server* const block_;
    ReadinessPoller* poller_ = nullptr;
    uint64_t token_ = 0;        // while armed
    bool armed_before_ = false;  // the handle is in the poller's set, perhaps disarmed
    bool ended_ = false;
};

// While a module answers from a wait on this thread, the transaction whose
// output it queues: that output is flushed once the call returns, instead of
// by a handler posted for it.
thread_local const Transaction* t_holding_kicks = nullptr;
thread_local bool t_kick_held = false;

// One request's response side and body, shared by the connection (its I/O
// thread) and the module's threads through the exchange. Everything below mu
// is guarded by it; the connection learns of new bytes through Kick.
struct Transaction {
    Transaction(Server& s, std::weak_ptr<Connection> c, asio::any_io_executor e)
        : server(s), connection(std::move(c)), executor(std::move(e)),
          body(kBodyMemory, s.spool_dir()), out(kResponseMemory, s.spool_dir()) {}
    ~Transaction() {
        if (file_fd >= 0) close(file_fd);
        if (spool_taken > 0) server.GiveSpool(spool_taken);  // the body's spool file closes with it
    }

    Server& server;
    std::weak_ptr<Connection> connection;
    asio::any_io_executor executor;

    // Request facts, fixed before the core sees the request.
    const ListenerSlot* slot = nullptr;  // where the request arrived
    const Site* site = nullptr;          // the site that serves it
    std::string original_path;      // the request's own path, before any hook
    std::string original_physical;  // the file it names
    unsigned version = 11;
    bool head_method = false;
    bool client_keep_alive = true;
    bool accepts_gzip = false;  // EnableGZIP and the client takes gzip
    bool ranged = false;        // the request asks for a range: nothing is compressed on the fly

    // The whole body, read before dispatch; modules read it on their threads.
    std::mutex body_mu;
    ByteQueue body;
    uint64_t spool_taken = 0;  // its bytes on disk, as the server's SpoolLimit counts them

    enum class Framing { kNone, kLength, kChunked, kClose };
    std::mutex mu;
    std::condition_variable drained;
    ByteQueue out;
    bool open = true;       // false once the connection let go of the exchange
    bool broken = false;    // the client cannot be written to any more
    bool done = false;      // the module (or the host) finished the response
    bool failed = false;    // finished, but the response is incomplete
    bool kick_posted = false;
    bool head_built = false;
    bool head_queued = false;
    std::string head;
    Framing framing = Framing::kNone;
    uint64_t declared = 0;
    bool length_declared = false;  // declared counts: framed by it, or compressed from it
    uint64_t sent = 0;  // body bytes the module wrote (framing excluded)
    // While a compressed body is written; freed as soon as it ends.
    std::unique_ptr<GzipEncoder> gzip;
    bool gzipped = false;
    uint64_t gzip_sent = 0;  // compressed bytes queued
    bool keep_alive = true;
    int status = 0;
    Clock::time_point last_output{};  // the module's last head or body bytes
    int file_fd = -1;  // a static file sent after the head
    uint64_t file_size = 0;  // the body's bytes: file_pieces all together
    std::vector<FilePiece> file_pieces;  // what the body takes of the file, in order

    // The module's wait for its application, if any (the I/O thread's alone).
    std::shared_ptr<ModuleWait> module_wait;

    uint32_t ReadBody(void* out_buffer, uint32_t capacity) {
        std::lock_guard lock(body_mu);
        return static_cast<uint32_t>(body.Read(out_buffer, capacity));
    }

    // Once the module is done, the body's spool file and its room in
    // SpoolLimit go at once, not when the connection lets go of the transaction.
    void DropBody() {
        std::lock_guard lock(body_mu);
        body.Clear();
        if (spool_taken > 0) server.GiveSpool(std::exchange(spool_taken, 0));
    }

    // ---- response (mu held)
    void BuildHead(int code, std::string_view reason, const host::HeaderList& headers) {
        head_built = true;
        status = code;
        const bool no_body = head_method || code < 200 || code == 204 || code == 304;
        std::optional<uint64_t> length;
        bool has_date = false, has_server = false;
        AnswerFacts answer;
        answer.status = code;
        answer.head_method = head_method;
        bool vary_covered = false;
        const std::string* etag = nullptr;
        const std::string* accept_ranges = nullptr;
        std::string fields;
        fields.reserve(256);
        for (const auto& [name, value] : headers) {
            if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) continue;
            if (EqualsNoCase(name, "ETag")) {
                etag = &value;  // weakened below if the body is compressed
                continue;
            }
            if (EqualsNoCase(name, "Accept-Ranges")) {
                accept_ranges = &value;  // dropped below if the body is compressed
                continue;
            }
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
            if (EqualsNoCase(name, "Content-Type")) answer.content_type = value;
            if (EqualsNoCase(name, "Content-Encoding")) answer.content_encoding = true;
            if (EqualsNoCase(name, "Content-Range")) answer.content_range = true;
            if (EqualsNoCase(name, "Cache-Control") && HasNoTransform(value)) answer.no_transform = true;
            if (EqualsNoCase(name, "Vary") && VaryCoversAcceptEncoding(value)) vary_covered = true;
            fields += name;
            fields += ": ";
            fields += value;
            fields += "\r\n";
        }
        answer.length = length;
        gzip.reset();
        const GzipChoice choice =
            server.config().settings.enable_gzip ? ChooseGzip(answer, accepts_gzip && !ranged) : GzipChoice::kAsIs;
        if (choice == GzipChoice::kGzip) {
            gzip = std::make_unique<GzipEncoder>(length);
            if (!gzip->ok()) gzip.reset();  // no memory for it: sent as it is
        }
        gzipped = gzip != nullptr;
        if (gzip) fields += "Content-Encoding: gzip\r\n";
        if (choice != GzipChoice::kAsIs && !vary_covered) fields += "Vary: Accept-Encoding\r\n";
        if (etag) {
            // Another representation's bytes: the strong validator no longer holds.
            const bool weaken = gzip && !etag->starts_with("W/");
            fields += weaken ? "ETag: W/" : "ETag: ";
            fields += *etag;
            fields += "\r\n";
        }
        if (accept_ranges && !gzip) {
            // Compressed on the fly, the bytes differ from one answer to the
            // next: a range of them cannot be asked for again (as nginx).
            fields += "Accept-Ranges: ";
            fields += *accept_ranges;
            fields += "\r\n";
        }
        length_declared = length && !no_body;
        if (length_declared) declared = *length;
        if (no_body) {
            framing = Framing::kNone;
            if (head_method && length) fields += "Content-Length: " + std::to_string(*length) + "\r\n";
        } else if (length && !gzip) {
            framing = Framing::kLength;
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
            AppendHttpDate(&fields);
            fields += "\r\n";
        }
        if (!has_server) {
            fields += "Server: ";
            fields += server.host().options().server_software;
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

    bool Queue(std::string_view bytes) {
        if (out.Append(bytes)) return true;
        broken = true;
        keep_alive = false;
        server.log().Error("cannot buffer a response (" + std::string(std::strerror(out.spool_error())) +
                           "); the connection is closed");
        return false;
    }

    bool QueueHead() {
        if (head_queued) return true;
        head_queued = true;
        return Queue(head);
    }

    // Body bytes as they go on the wire: after the head, in a chunk if chunked.
    bool QueueBody(std::string_view bytes) {
        if (!QueueHead()) return false;
        if (framing == Framing::kChunked) {
            char prefix[24];
            int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", bytes.size());
            if (!Queue(std::string_view(prefix, static_cast<std::size_t>(len)))) return false;
        }
        if (!Queue(bytes)) return false;
        return framing != Framing::kChunked || Queue("\r\n");
    }

    // A compressed body's next bytes, framed, into *out: what deflate has
    // ready for `data`, or with `last` the end of the stream (and of the
    // chunks). Frees the encoder at the end. False when deflate failed.
    bool Compress(std::string_view data, bool last, std::string* out) {
        std::string packed;
        const bool ok = last ? gzip->Finish(&packed) : gzip->Write(data.data(), data.size(), &packed);
        if (last || !ok) gzip.reset();
        if (!ok) {
            server.log().Error("cannot compress a response; the connection is closed");
            return false;
        }
        gzip_sent += packed.size();
        if (!packed.empty() && framing == Framing::kChunked) {
            char prefix[24];
            int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", packed.size());
            out->append(prefix, static_cast<std::size_t>(len));
            out->append(packed);
            out->append("\r\n");
        } else {
            out->append(packed);
        }
        if (last && framing == Framing::kChunked) out->append("0\r\n\r\n");
        return true;
    }

    // Tells the connection that there is something to send (mu held).
    void Kick();

    bool SendHead(const host::ResponseHead& h) {
        std::lock_guard lock(mu);
        if (!open || head_built) return false;
        last_output = Clock::now();
        BuildHead(h.status, h.reason, h.headers);
        return true;
    }

    bool SendBody(const void* data, std::size_t length) {
        std::unique_lock lock(mu);
        if (!open || broken || done) return false;
        last_output = Clock::now();
        if (!head_built) BuildHead(200, "OK", {});
        if (framing == Framing::kNone || length == 0) return true;
        if (length_declared && sent + length > declared) {
            // More than the module declared: the client would take the excess
            // for the next response. Cut it and end the connection.
            length = static_cast<std::size_t>(declared - sent);
            keep_alive = false;
            if (length == 0) return true;
        }
        // A slow client holds the module back only once a whole disk budget
        // waits for it.
        drained.wait(lock, [&] { return !open || broken || out.size() < kResponseQueueLimit; });
        if (!open || broken) return false;
        last_output = Clock::now();
        const std::string_view bytes(static_cast<const char*>(data), length);
        if (gzip) {
            std::string framed;
            if (!Compress(bytes, false, &framed)) {
                broken = true;
                keep_alive = false;
                Kick();
                return false;
            }
            sent += length;
            // Deflate may keep small writes until a block fills.
            if (framed.empty()) return true;
            if (!QueueHead() || !Queue(framed)) return false;
        } else {
            if (!QueueBody(bytes)) return false;
            sent += length;
        }
        Kick();
        return true;
    }

    void Finish(bool complete) {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        failed = !complete;
        if (open && !broken) {
            if (!head_built) BuildHead(200, "OK", {{"Content-Length", "0"}});
            if (!complete) {
                // Whatever went out stays short of its framing (no last chunk,
                // fewer bytes than declared) and the connection closes, so the
                // client can tell the response failed.
                keep_alive = false;
                gzip.reset();
                if (!head_queued && status < 400) {
                    // Nothing went out yet: an honest error instead.
                    head_built = false;
                    accepts_gzip = false;
                    std::string page = host::ErrorPage(502, {}, server.host().options().server_software);
                    BuildHead(502, "Bad Gateway", {{"Content-Type", "text/html; charset=utf-8"},
                                                   {"Content-Length", std::to_string(page.size())}});
                    keep_alive = false;
                    if (QueueHead()) Queue(page);
                    failed = false;
                } else {
                    QueueHead();
                }
            } else if (file_fd >= 0 && (framing == Framing::kLength || gzip)) {
                // (Small files were read with their head already; this one
                // follows it a chunk at a time, compressed on the way if so.)
                sent = file_size;
                QueueHead();
            } else {
                if (file_fd >= 0) {
                    // HEAD, 304: the file's bytes are not part of the answer.
                    close(file_fd);
                    file_fd = -1;
                }
                if (length_declared && sent < declared) {
                    // Short of its length: a compressed body stays unended
                    // too, so that the client sees the failure.
                    keep_alive = false;
                    gzip.reset();
                    QueueHead();
                } else if (gzip) {
                    std::string tail;
                    if (QueueHead() && Compress({}, true, &tail)) {
                        Queue(tail);
                    } else {
                        keep_alive = false;
                    }
                } else if (QueueHead() && framing == Framing::kChunked) {
                    Queue("0\r\n\r\n");
                }
            }
        }
        Kick();
    }

    // The connection lets go (client gone, time-out, shutdown): module calls
    // from now on fail at once, and a module waiting for room is released.
    void Close() {
        std::lock_guard lock(mu);
        open = false;
        gzip.reset();
        drained.notify_all();
    }
};

class ConnectionExchange : public host::Exchange {
public:
    explicit ConnectionExchange(std::shared_ptr<Transaction> tx) : tx_(std::move(tx)) {}
    uint32_t ReadBody(void* buffer, uint32_t capacity) override { return tx_->ReadBody(buffer, capacity); }
    bool SendHead(const host::ResponseHead& head) override { return tx_->SendHead(head); }
    bool SendBody(const void* data, std::size_t length) override { return tx_->SendBody(data, length); }
    void Finish() override { tx_->Finish(true); }
    void Abort() override { tx_->Finish(false); }
    bool WaitReadable(const kv_wait& wait, korva_server* block) override;
    bool SameSite(std::string_view host) override {
        return tx_->slot && tx_->site && &tx_->server.SiteFor(*tx_->slot, host) == tx_->site;
    }

private:
    std::shared_ptr<Transaction> tx_;
};

bool HookPathIsSafe(const std::string& physical, const std::string& doc_root) {
    if (IsUnderRoot(physical, doc_root))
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

// The script a request runs, as modules read it; REQUEST_URI stays as asked.
void SetScript(host::Request& request, const std::string& uri, const std::string& file) {
    request.SetVariable("SCRIPT_NAME", uri);
    request.SetVariable("URL", uri);
    request.SetVariable("PATH_TRANSLATED", file);
    request.SetVariable("SCRIPT_FILENAME", file);
}

std::string Unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
    return a.to_string();
}

}  // namespace

class Connection : public Stoppable, public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, ListenerSlot& slot, tcp::socket socket)
        : server_(server), slot_(slot), socket_(std::move(socket)), executor_(socket_.get_executor()),
          timer_(executor_) {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        // The one synchronous read (a look at the client while a module works)
        // must never wait on an I/O thread.
        socket_.non_blocking(true, ec);
        auto remote = socket_.remote_endpoint(ec);
        if (!ec) {
            remote_addr_ = Unmapped(remote.address());
            remote_port_ = std::to_string(remote.port());
        }
        auto local = socket_.local_endpoint(ec);
        if (!ec) {
            local_addr_ = Unmapped(local.address());
            local_port_ = std::to_string(local.port());
        }
        if (slot_.tls && socket_.is_open()) tls_ = std::make_unique<TlsStream>(std::move(socket_), slot_.tls->initial());
    }

    // The request of an HTTP/2 stream, read and answered through it.
    Connection(Server& server, ListenerSlot& slot, tcp::socket unopened, std::shared_ptr<H2Stream> stream,
               const Peer& peer)
        : Connection(server, slot, std::move(unopened)) {
        stream_ = std::move(stream);
        remote_addr_ = peer.remote_addr;
        remote_port_ = peer.remote_port;
        local_addr_ = peer.local_addr;
        local_port_ = peer.local_port;
        tls_protocol_ = peer.tls_protocol;
        tls_cipher_ = peer.tls_cipher;
        sni_site_ = peer.sni_site;
    }

    ~Connection() {
        server_.Closed(this);
        slot_.listener.connections.fetch_sub(1);
    }

    void Start() {
        server_.Opened(shared_from_this());
        if (!tls_) return NextRequest();  // plain, or a stream's request
        // A handshake has a deadline of its own; the first request's header
        // then gets the usual time.
        phase_ = Phase::kIdle;
        Arm(std::min<std::chrono::milliseconds>(server_.timeouts().header, kHandshakeTime));
        tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->phase_ != Phase::kIdle) return;
            if (ec && self->tls_->plain_http()) return self->RefusePlainHttp();
            if (ec) return self->Close();
            SSL* ssl = self->tls_->native_handle();
            self->tls_protocol_ = SSL_get_version(ssl);
            self->tls_cipher_ = SSL_get_cipher_name(ssl);
            self->sni_site_ = TlsEndpoint::SniSite(ssl);
            const unsigned char* alpn = nullptr;
            unsigned int alpn_length = 0;
            SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
            if (alpn_length == 2 && std::memcmp(alpn, "h2", 2) == 0) {
                // The session takes the connection over; this object ends
                // without closing it.
                Peer peer{self->remote_addr_, self->remote_port_, self->local_addr_, self->local_port_,
                          self->tls_protocol_, self->tls_cipher_, self->sni_site_};
                StartH2Session(self->server_, self->slot_, std::move(self->tls_), peer);
                return self->Close();
            }
            self->NextRequest();
        });
    }

    // Any thread.
    void Stop(bool force) override {
        asio::post(executor_, [self = shared_from_this(), force] { self->OnStop(force); });
    }

    // A module queued bytes or finished (any thread).
    void Kick() {
        asio::post(executor_, [self = shared_from_this()] { self->Flush(); });
    }
    // The same on the I/O thread, at once.
    void FlushNow() { Flush(); }

    // On the I/O thread: a module waits for its application through this
    // thread (ModuleWait) for up to `limit`, then goes on on a worker. The
    // client's watch runs beside it: a slow application holds no thread.
    void ModuleWaits(std::chrono::milliseconds limit) {
        if (phase_ != Phase::kModule || module_done_) {
            if (tx_ && tx_->module_wait) tx_->module_wait->ToWorker();
            return;
        }
        module_wait_at_ = Clock::now() + limit;
        Rearm();
    }
    // The module has part of its answer and waits for the rest: a pause in
    // an answer that streams goes on from a worker after the watch time, so
    // the part already there is not held back.
    void ModuleWaitsForMore() {
        const auto at = Clock::now() + kWatchAfter;
        if (at < module_wait_at_) {
            module_wait_at_ = at;
            Rearm();
        }
    }

private:
    enum class Phase { kIdle, kHeader, kBody, kModule, kLinger, kClosed };

    // ---------------------------------------------------------------- I/O
    // The same operations over the plain socket or the TLS stream on it.
    template <class Buffer, class Handler>
    void ReadSome(const Buffer& buffer, Handler&& handler) {
        if (tls_)
            tls_->async_read_some(buffer, std::forward<Handler>(handler));
        else if (stream_)
            stream_->AsyncRead(asio::mutable_buffer(buffer), std::forward<Handler>(handler));
        else
            socket_.async_read_some(buffer, std::forward<Handler>(handler));
    }

    template <class Buffer, class Handler>
    void WriteAll(const Buffer& buffer, Handler&& handler) {
        if (tls_)
            asio::async_write(*tls_, buffer, std::forward<Handler>(handler));
        else if (stream_)
            stream_->AsyncWrite(asio::const_buffer(buffer), std::forward<Handler>(handler));
        else
            asio::async_write(socket_, buffer, std::forward<Handler>(handler));
    }

    tcp::socket& Socket() { return tls_ ? tls_->next_layer() : socket_; }

    // Ends the pending reads and writes (their handlers see operation_aborted).
    void CancelIo() {
        boost::system::error_code ignored;
        Socket().cancel(ignored);
        if (stream_) stream_->Cancel();
    }

    // ---------------------------------------------------------------- reading
    void NextRequest() {
        if (server_.stopping()) return Close();
        tx_.reset();
        parser_.reset();
        info_ = host::RequestInfo{};  // an idle connection keeps no request's strings
        host_header_.clear();
        phase_ = Phase::kIdle;
        header_bytes_ = 0;
        if (buffer_.size() > 0) return BeginHeader();
        // An idle connection keeps no buffer: its first bytes land in a
        // small one of its own. (A read, not a wait for readability: Asio
        // re-arms epoll for every wait, but not for a read.)
        if (buffer_.capacity() > 0) buffer_ = ReadBuffer();
        // Nor the last response's bytes: the block the response queue handed
        // over would stay with every idle connection.
        std::string().swap(write_buffer_);
        Arm(first_ ? server_.timeouts().header : server_.timeouts().idle);
        inline_writes_ = 0;  // this stack unwinds now
        ReadSome(asio::buffer(first_bytes_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    if (self->phase_ != Phase::kIdle) return;
                                    if (ec || n == 0) return self->Close();
                                    auto room = self->buffer_.prepare(std::max(n, kReadSize));
                                    std::memcpy(room.data(), self->first_bytes_, n);
                                    self->buffer_.commit(n);
                                    self->Traffic(5, n);
                                    self->BeginHeader();
                                });
    }

    void BeginHeader() {
        phase_ = Phase::kHeader;
        header_deadline_ = Clock::now() + server_.timeouts().header;
        ArmAt(header_deadline_);
        ParseHeader();
    }

    void ReadMore(void (Connection::*next)()) {
        inline_writes_ = 0;
        auto room = buffer_.prepare(kReadSize);
        ReadSome(room, [self = shared_from_this(), next](boost::system::error_code ec, std::size_t n) {
            if (self->phase_ == Phase::kClosed) return;
            if (ec) return self->ReadFailed(ec);
            self->buffer_.commit(n);
            self->Traffic(5, n);
            ((*self).*next)();
        });
    }

    void ReadFailed(const boost::system::error_code& ec) {
        if (phase_ == Phase::kHeader && ec == asio::error::operation_aborted && timed_out_) {
            // The header deadline passed: tell a client that sent something.
            if (buffer_.size() > 0) return Refuse(408);
            return Close();
        }
        if (phase_ == Phase::kBody && ec == asio::error::operation_aborted && timed_out_) {
            const auto& t = server_.timeouts();
            const auto seconds = [](auto d) {
                return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
            };
            server_.LogBurst(server_.body_timeout_log(),
                             "request body from " + remote_addr_ + " cut with 408 after " +
                                 std::to_string(body_bytes_) + " bytes: " +
                                 (body_stalled_ ? "nothing came for " + seconds(t.io)
                                                : "slower than " + std::to_string(t.body_min_rate) +
                                                      " bytes a second after the first " + seconds(t.io)) +
                                 ": " + info_.method + " " + info_.path);
            return Refuse(408);
        }
        Close();  // end of stream or a failed socket: nobody to answer
    }

    void ParseHeader() {
        // Empty lines before a request line are allowed and ignored.
        std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        std::size_t skip = 0;
        while (skip + 1 < data.size() && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
        if (skip > 0) {
            buffer_.consume(skip);
            data.remove_prefix(skip);
        }
        std::size_t end = data.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            // Waiting would only end in a time-out: its blank line never comes.
            if (HasBareLineFeed(data.substr(0, std::min(data.size(), kHeaderLimit)))) return Refuse(400);
            if (data.size() >= kHeaderLimit) {
                // A long URI when the request line alone is too long, else too
                // many or too large fields.
                std::size_t line = data.find('\n');
                return Refuse(line == std::string_view::npos || line > kUriLimit ? 414 : 431);
            }
            return ReadMore(&Connection::ParseHeader);
        }
        if (end + 4 > kHeaderLimit) {
            std::size_t line = data.find('\n');
            return Refuse(line > kUriLimit ? 414 : 431);
        }
        const std::string_view raw = data.substr(0, end + 4);
        if (int status = CheckRequestFraming(raw)) return Refuse(status);

        parser_.emplace();
        Parser& parser = *parser_;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(server_.config().settings.limit_body_bytes);
        parser.eager(false);
        beast::error_code ec;
        std::size_t used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
        if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
        if (ec) {
            if (ec == http::error::body_limit) return Refuse(413);
            if (ec == http::error::header_limit) return Refuse(431);
            return Refuse(400);
        }
        buffer_.consume(used);
        first_ = false;
        OnHeader();
    }

    void OnHeader() {
        Parser& parser = *parser_;
        auto& req = parser.get();
        tx_ = std::make_shared<Transaction>(server_, weak_from_this(), executor_);
        tx_->version = req.version() == 10 ? 10 : 11;
        tx_->head_method = req.method() == http::verb::head;
        tx_->client_keep_alive = req.keep_alive();
        // Offsets of a range count in the bytes as they are stored, so a
        // client that asks for one gets nothing compressed on the fly; a
        // precompressed file is still chosen (and then sent whole).
        tx_->ranged = req.find(http::field::range) != req.end();
        if (server_.config().settings.enable_gzip) {
            std::string accept;
            for (auto [it, end] = req.equal_range(http::field::accept_encoding); it != end; ++it) {
                if (!accept.empty()) accept += ',';
                accept.append(it->value().data(), it->value().size());
            }
            tx_->accepts_gzip = AcceptsGzip(accept);
        }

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
        info_ = host::RequestInfo{};
        info_.path.assign(target.substr(0, question));
        if (question != std::string_view::npos) info_.query.assign(target.substr(question + 1));
        info_.method = std::string(req.method_string());
        info_.protocol = tx_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
        info_.headers.reserve(16);
        for (const auto& field : req)
            info_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        host_header_.assign(host_header);
        site_ = &server_.SiteFor(slot_, host_header_);
        if (sni_site_ >= 0) {
            // The certificate was chosen by the name in the handshake; a
            // request for a site that certificate does not serve was sent
            // down the wrong connection (a client reusing it too eagerly).
            const auto host_site = static_cast<std::size_t>(site_ - server_.config().sites.data());
            const auto sni_site = static_cast<std::size_t>(sni_site_);
            if (host_site != sni_site && !slot_.tls->SameCertificate(host_site, sni_site)) return Refuse(421);
        }
        if (tx_->accepts_gzip && (tls_ || stream_)) {
            // A browser says itself where a request comes from; the Referer is
            // the fallback for those that do not (and may be withheld).
            auto fetch_site = req.find("Sec-Fetch-Site");
            auto referer = req.find(http::field::referer);
            if (fetch_site != req.end()) {
                if (EqualsNoCase(std::string_view(fetch_site->value().data(), fetch_site->value().size()),
                                 "cross-site"))
                    tx_->accepts_gzip = false;
            } else if (referer != req.end() &&
                       CrossSiteReferer(std::string_view(referer->value().data(), referer->value().size()),
                                        host_header_)) {
                tx_->accepts_gzip = false;
            }
        }

        const bool expect_continue =
            tx_->version >= 11 && EqualsNoCase(std::string_view(req[http::field::expect].data(),
                                                                req[http::field::expect].size()),
                                               "100-continue");
        if (parser.is_done()) return Dispatch();
        // A body whose length would take the bodies on disk past SpoolLimit
        // is refused before a byte of it is read (a chunked one once it does).
        if (auto length = parser.content_length(); length && *length > kBodyMemory && !server_.spool_dir().empty() &&
                                                   !server_.SpoolHasRoom(*length - kBodyMemory))
            return RefuseSpoolFull();
        // The body comes whole before any module sees the request, so that an
        // application behind a module is engaged only once there is nothing
        // left to wait for.
        phase_ = Phase::kBody;
        body_start_ = Clock::now();
        body_bytes_ = 0;
        ArmBodyDeadline();
        if (expect_continue && buffer_.size() == 0) {
            WriteAll(asio::buffer(kContinue, sizeof kContinue - 1),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                  if (self->phase_ != Phase::kBody) return;
                                  if (ec) return self->Close();
                                  self->Traffic(6, n);
                                  self->ParseBody();
                              });
            return;
        }
        ParseBody();
    }

    // However much came before, a body that stops is cut after the I/O
    // time-out without a byte, as nginx's client_body_timeout does; the
    // overall deadline, which grows with the bytes, cuts one that drips.
    void ArmBodyDeadline() {
        const auto& t = server_.timeouts();
        auto allowance = std::chrono::milliseconds(body_bytes_ * 1000 / std::max<uint64_t>(t.body_min_rate, 1));
        const auto overall = body_start_ + t.io + allowance;
        const auto silence = Clock::now() + t.io;
        body_stalled_ = silence <= overall;
        ArmAt(std::min(overall, silence));
    }

    void ParseBody() {
        Parser& parser = *parser_;
        char scratch[16384];
        while (!parser.is_done()) {
            auto& b = parser.get().body();
            b.data = scratch;
            b.size = sizeof scratch;
            b.more = true;
            beast::error_code ec;
            std::size_t used = buffer_.size() > 0 ? parser.put(buffer_.data(), ec) : 0;
            buffer_.consume(used);
            std::size_t got = sizeof scratch - b.size;
            b.data = nullptr;
            b.size = 0;
            if (got > 0) {
                body_bytes_ += got;
                bool spool_full = false, stored = true;
                {
                    // (Refusing drops the transaction: not while its lock is held.)
                    std::lock_guard lock(tx_->body_mu);
                    const bool to_disk = !server_.spool_dir().empty() &&
                                         (tx_->body.spooled() || tx_->body.memory_bytes() + got > kBodyMemory);
                    spool_full = to_disk && !server_.TakeSpool(got);
                    if (to_disk && !spool_full) tx_->spool_taken += got;
                    if (!spool_full && !tx_->body.Append(scratch, got)) {
                        stored = false;
                        server_.log().Error("cannot store a request body (" +
                                            std::string(std::strerror(tx_->body.spool_error())) + ")");
                    }
                }
                if (spool_full) return RefuseSpoolFull();
                if (!stored) return Refuse(503);
            }
            if (ec == http::error::need_buffer) continue;
            if (ec == http::error::body_limit) return Refuse(413);
            if (ec && ec != http::error::need_more) return Refuse(400);
            if (parser.is_done()) break;
            if (used == 0 || buffer_.size() == 0) {
                ArmBodyDeadline();
                return ReadMore(&Connection::ParseBody);
            }
        }
        Dispatch();
    }

    // ---------------------------------------------------------------- dispatch
    void Dispatch() {
        phase_ = Phase::kModule;
        module_wait_at_ = Clock::time_point::max();
        Disarm();
        Transaction& tx = *tx_;
        const Site& site = *site_;
        uint64_t body_size = 0;
        {
            std::lock_guard lock(tx.body_mu);
            body_size = tx.body.size();
        }
        info_.remote_addr = remote_addr_;
        info_.remote_port = remote_port_;
        info_.local_addr = local_addr_;
        info_.local_port = local_port_;
        info_.listener = &slot_.listener;
        info_.document_root = site.doc_root;
        info_.instance_id = site.instance_id;
        info_.server_admin = server_.config().settings.server_admin;
        info_.content_length = body_size;
        info_.https = tls_ || stream_;
        info_.tls_protocol = tls_protocol_;
        info_.tls_cipher = tls_cipher_;
        tx.slot = &slot_;
        tx.site = &site;
        tx.original_path = info_.path;
        tx.original_physical = site.doc_root + host::DecodePath(info_.path).value_or(info_.path);
        parser_.reset();
        request_ = server_.host().NewRequest(&slot_.listener,
                                             host::BuildVariables(info_, server_.host().options().server_software),
                                             std::make_unique<ConnectionExchange>(tx_));
        for (const auto& [name, value] : site.environment) request_->environment.Set(name, value);
        module_done_ = false;
        dispatched_at_ = answer_moved_ = Clock::now();
        request_deadline_ = ModuleDeadline();
        Rearm();

        // Static files need neither a hook nor a module: served here, with no
        // hand-over to another thread. So is a request for a module that can
        // take it without waiting (it waits for its application through this
        // thread's reactor), as long as no hook must see it first.
        bool mapped = false;
        host::Plugin* handler = site.exec ? server_.HandlerFor(Extension(info_.path), &mapped) : nullptr;
        if (!server_.host().HasRequestHooks() && (!mapped || (handler && handler->can_try()))) {
            // Answered on this thread: what it queued goes out now, without a
            // hop through the queue of handlers.
            {
                std::lock_guard lock(tx.mu);
                tx.kick_posted = true;
            }
            if (mapped) {
                watch_at_ = Clock::now() + kWatchAfter;
                Rearm();
            }
            RunRequest(request_, tx_, &site, false);
            return Flush();
        }
        // A request that waits long for a module watches its client meanwhile.
        watch_at_ = Clock::now() + kWatchAfter;
        Rearm();
        auto work = [self = shared_from_this(), request = request_, tx = tx_, site_ptr = &site] {
            self->RunRequest(request, tx, site_ptr, true);
        };
        if (!server_.workers().Post(std::move(work)))
            server_.host().RespondError(*request_, 503, "<li>The server is stopping.</li>");
    }

    // While a module works, a client that goes away is noticed at once, so
    // that its request stops holding an application.
    void WatchClient() {
        if (tls_ || stream_) return WatchByReading();
        Socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), tx = tx_](boost::system::error_code ec) {
            if (self->tx_ != tx || self->phase_ != Phase::kModule || self->module_done_) return;
            if (ec) return;
            if (self->buffer_.size() >= kHeaderLimit) return;  // pipelined enough: stop looking
            auto room = self->buffer_.prepare(kReadSize);
            boost::system::error_code read_ec;
            std::size_t n = self->Socket().read_some(room, read_ec);
            if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) return self->WatchClient();
            if (read_ec) return self->ClientGone();
            self->buffer_.commit(n);
            self->Traffic(5, n);
            self->WatchClient();
        });
    }

    // Over TLS a look needs a real read (a record may hold no data, or only
    // a close), and an HTTP/2 stream learns of a reset by one; so one stays
    // pending, and a new request waits for its end.
    void WatchByReading() {
        if (buffer_.size() >= kHeaderLimit) return;  // pipelined enough: stop looking
        watching_ = true;
        ReadSome(buffer_.prepare(kReadSize), [self = shared_from_this(), tx = tx_](boost::system::error_code ec,
                                                                                std::size_t n) {
            self->watching_ = false;
            if (self->phase_ == Phase::kClosed) return;
            self->buffer_.commit(n);
            self->Traffic(5, n);
            if (auto next = std::exchange(self->after_watch_, nullptr)) return ((*self).*next)();
            if (self->tx_ != tx || self->phase_ != Phase::kModule || self->module_done_) return;
            if (ec == asio::error::operation_aborted) return;
            if (ec) return self->ClientGone();
            self->WatchByReading();
        });
    }

    void ClientGone() {
        client_gone_ = true;
        if (module_done_) return EndAfterResponse();
        // Close abandons the request, so the module learns it at its next
        // call (an empty write asks) and lets go of its application now.
        Close();
    }

    // On a worker, or on the I/O thread for a request no hook or module sees
    // (a module it leads to after all runs on a worker).
    void RunRequest(const host::RequestHandle& request, const std::shared_ptr<Transaction>& tx, const Site* site,
                    bool on_worker) {
        host::Host& host = server_.host();
        // Hidden names are judged on the file about to be served (Route), not
        // on the URL: "/wiki/Bin" is a page a rule hands to a front controller.
        if (on_worker) {
            if (host.RunRequestHooks(*request) != host::Disposition::kContinue) return;
            // After an internal rewrite, as Apache tells its CGI programs.
            std::string uri = request->Variable("REQUEST_URI");
            if (uri.substr(0, uri.find('?')) != tx->original_path) {
                request->SetVariable("REDIRECT_URL", tx->original_path);
                request->SetVariable("REDIRECT_STATUS", "200");
            }
        }
        host::Plugin* plugin = nullptr;
        std::string handled_by;
        if (!Route(*request, *tx, *site, &plugin, &handled_by)) return;
        {
            std::lock_guard lock(handled_mu_);
            handled_by_ = handled_by;
        }
        if (on_worker) {
            // After the hooks too, a module that can take the request without
            // waiting does: its wait for the application then holds no worker.
            if (!host.TryDispatch(*request, plugin)) host.Dispatch(*request, plugin);
        } else if (host.TryDispatch(*request, plugin)) {
            // Taken here; the module answers when its application has.
        } else if (!server_.workers().Post([&host, request, plugin] { host.Dispatch(*request, plugin); })) {
            host.RespondError(*request, 503, "<li>The server is stopping.</li>");
        }
    }

    // Maps the request to a file or a module. Answers it (and returns false)
    // unless a module must run: then true with *plugin set (null: mapped to a
    // module that is not available, which Dispatch answers).
    bool Route(host::Request& request, Transaction& tx, const Site& site, host::Plugin** plugin,
               std::string* handled_by);
    void Listing(host::Request& request, const std::string& dir, const std::string& uri);

    // ---------------------------------------------------------------- writing
    void Flush() {
        if (phase_ == Phase::kClosed || !tx_ || writing_) return;
        std::shared_ptr<Transaction> tx = tx_;
        bool finished = false;
        int file_fd = -1;
        {
            std::lock_guard lock(tx->mu);
            tx->kick_posted = false;
            if (tx->broken || client_gone_) {
                tx->drained.notify_all();
            } else if (!tx->out.empty()) {
                if (!tx->out.TakeFront(&write_buffer_)) {
                    std::string scratch;
                    std::string_view next = tx->out.Peek(kWriteSize, &scratch);
                    if (next.empty()) {
                        tx->broken = true;  // the spool could not be read back
                    } else {
                        write_buffer_.assign(next.data(), next.size());
                        tx->out.Consume(next.size());
                    }
                }
                tx->drained.notify_all();
            } else if (tx->done) {
                finished = true;
                file_fd = tx->file_fd;
            }
            if (tx->broken || client_gone_) {
                finished = tx->done;
                write_buffer_.clear();
            }
        }
        if (!write_buffer_.empty()) return Write();
        if (!finished) return;
        if (file_fd >= 0 && !tx->broken && !client_gone_) return SendFileChunk();
        ResponseDone();
    }

    void Write() {
        // Most answers fit the socket's send buffer: written here and now,
        // with no round through the reactor. Only a few in a row, though:
        // a long answer or a run of pipelined requests must not keep this
        // thread from its other connections (nor grow its stack).
        if (inline_writes_ < kInlineWrites && !tls_ && !stream_) {
            ++inline_writes_;
            boost::system::error_code ec;
            const std::size_t n = Socket().write_some(asio::buffer(write_buffer_), ec);
            std::shared_ptr<Transaction> tx = tx_;
            if (!ec && n == write_buffer_.size()) return Written(tx, ec, n);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Written(tx, ec, 0);
            if (n > 0) {
                Traffic(6, n);
                write_buffer_.erase(0, n);
            }
        }
        inline_writes_ = 0;
        writing_ = true;
        Arm(server_.timeouts().io);
        WriteAll(asio::buffer(write_buffer_),
                 [self = shared_from_this(), tx = tx_](boost::system::error_code ec, std::size_t n) {
                              self->writing_ = false;
                              if (self->phase_ == Phase::kClosed) return;
                              self->Disarm();
                              self->Written(tx, ec, n);
                          });
    }

    void Written(const std::shared_ptr<Transaction>& tx, boost::system::error_code ec, std::size_t n) {
        write_buffer_.clear();
        if (n > 0) {
            Traffic(6, n);
            answer_moved_ = Clock::now();
        }
        if (ec) {
            std::lock_guard lock(tx->mu);
            tx->broken = true;
            tx->keep_alive = false;
            tx->drained.notify_all();
        }
        if (tx_ == tx) Flush();
    }

    // A large static file, a chunk at a time (compressed: as many chunks as
    // it takes deflate to give something); the parts of a multipart answer
    // go with their heads.
    void SendFileChunk() {
        Transaction& tx = *tx_;
        for (;;) {
            // The piece with bytes still to go; file_offset_ counts into it, head first.
            while (file_piece_ < tx.file_pieces.size() &&
                   file_offset_ >= tx.file_pieces[file_piece_].head.size() + tx.file_pieces[file_piece_].length) {
                ++file_piece_;
                file_offset_ = 0;
            }
            write_buffer_.clear();
            bool shrank = false;
            if (file_piece_ < tx.file_pieces.size()) {
                const FilePiece& piece = tx.file_pieces[file_piece_];
                if (file_offset_ < piece.head.size()) {
                    write_buffer_.assign(piece.head, static_cast<std::size_t>(file_offset_));
                    file_offset_ = piece.head.size();
                }
                const uint64_t at = file_offset_ - piece.head.size();
                const std::size_t want = static_cast<std::size_t>(
                    std::min<uint64_t>(piece.length - at, stream_ ? kStreamWriteSize : kWriteSize));
                if (want > 0) {
                    const std::size_t prefix = write_buffer_.size();
                    write_buffer_.resize(prefix + want);
                    ssize_t r = 0;
                    do {
                        r = pread(tx.file_fd, write_buffer_.data() + prefix, want,
                                  static_cast<off_t>(piece.offset + at));
                    } while (r < 0 && errno == EINTR);
                    shrank = r <= 0;
                    write_buffer_.resize(prefix + (r > 0 ? static_cast<std::size_t>(r) : 0));
                    if (r > 0) file_offset_ += static_cast<uint64_t>(r);
                }
            }
            if (shrank || write_buffer_.empty()) {
                write_buffer_.clear();
                {
                    std::lock_guard lock(tx.mu);
                    if (shrank) {
                        tx.broken = true;  // shrank under us: the client sees a short response
                        tx.keep_alive = false;
                        tx.gzip.reset();
                    } else if (tx.gzip && !tx.Compress({}, true, &write_buffer_)) {
                        tx.broken = true;
                        tx.keep_alive = false;
                    }
                    close(tx.file_fd);
                    tx.file_fd = -1;
                }
                // The compressed stream's end still goes out; then Flush ends the response.
                if (!write_buffer_.empty()) return Write();
                return ResponseDone();
            }
            if (!tx.gzip) return Write();
            std::string framed;
            bool compressed = false;
            {
                std::lock_guard lock(tx.mu);
                compressed = tx.Compress(write_buffer_, false, &framed);
                if (!compressed) {
                    tx.broken = true;
                    tx.keep_alive = false;
                }
            }
            if (!compressed) {
                write_buffer_.clear();
                close(tx.file_fd);
                tx.file_fd = -1;
                return ResponseDone();
            }
            if (!framed.empty()) {
                write_buffer_.swap(framed);
                return Write();
            }
        }
    }

    void ResponseDone() {
        if (phase_ != Phase::kModule) return;
        module_done_ = true;
        tx_->DropBody();
        request_deadline_ = Clock::time_point::max();
        watch_at_ = Clock::time_point::max();
        module_wait_at_ = Clock::time_point::max();
        AccessLog();
        EndAfterResponse();
    }

    void EndAfterResponse() {
        std::shared_ptr<Transaction> tx = tx_;
        bool keep = false;
        {
            std::lock_guard lock(tx->mu);
            keep = tx->keep_alive && !tx->broken && !tx->failed && tx->done;
        }
        if (tx->module_wait) tx->module_wait->ToWorker();
        tx->Close();
        request_.reset();
        file_offset_ = 0;
        file_piece_ = 0;
        if (client_gone_) return Close();
        // Back to waiting on the client, so a pipelined request is read now.
        if (watching_) {
            after_watch_ = keep ? &Connection::NextRequest : &Connection::Linger;
            CancelIo();
            return;
        }
        CancelIo();
        if (!keep) return Linger();
        NextRequest();
    }

    // When hooks and the module are given up: ModuleTimeout after their
    // answer last moved (bytes from the module, or taken by its client, who
    // may be what holds the module back), and at the total limit if one is set.
    Clock::time_point ModuleDeadline() {
        const Timeouts& t = server_.timeouts();
        Clock::time_point moved = answer_moved_;
        if (tx_) {
            std::lock_guard lock(tx_->mu);
            moved = std::max(moved, tx_->last_output);
        }
        Clock::time_point at = moved + t.module;
        if (t.request.count() > 0) at = std::min(at, dispatched_at_ + t.request);
        return at;
    }

    void RequestTimedOut() {
        if (phase_ != Phase::kModule || module_done_) return;
        std::string who;
        {
            std::lock_guard lock(handled_mu_);
            who = handled_by_.empty() ? std::string("a module") : handled_by_;
        }
        const Timeouts& t = server_.timeouts();
        const bool total = t.request.count() > 0 && Clock::now() >= dispatched_at_ + t.request;
        server_.log().Error((total ? "request not ended by " + who + " within " +
                                         std::to_string(t.request.count() / 1000) + " s"
                                   : "nothing from " + who + " for " + std::to_string(t.module.count() / 1000) + " s") +
                            ", abandoned: " + info_.method + " " + info_.path);
        // Abandon waits for a module call in progress, so it must not run here.
        auto request = request_;
        auto tx = tx_;
        auto self = shared_from_this();
        auto abandon = [self, request, tx] {
            request->Abandon();
            {
                std::lock_guard lock(tx->mu);
                if (!tx->done) {
                    tx->done = true;
                    tx->keep_alive = false;
                    if (!tx->head_queued && !tx->broken) {
                        tx->status = 504;
                        tx->head_queued = true;
                        tx->Queue(ErrorResponse(self->server_.host().options().server_software, 504));
                    } else {
                        tx->failed = true;
                    }
                }
            }
            self->Kick();
        };
        if (!server_.workers().Post(abandon)) abandon();
    }

    // ---------------------------------------------------------------- ending
    // Plain HTTP sent to a TLS port: 400 in plain HTTP, saying so, as nginx
    // does; the client's bytes are read and dropped while the answer goes.
    void RefusePlainHttp() {
        socket_ = std::move(tls_->next_layer());
        tls_.reset();
        phase_ = Phase::kLinger;
        if (server_.config().settings.write_access_log)
            server_.log().Access(remote_addr_ + " - - " + AccessTime() + " \"-\" 400 -");
        static constexpr char kText[] = "400 Bad Request: a plain HTTP request was sent to an HTTPS port.\n";
        write_buffer_ = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(sizeof kText - 1) + "\r\nDate: " + HttpDate(time(nullptr)) + "\r\nServer: " +
                        server_.host().options().server_software + "\r\nConnection: close\r\n\r\n" + kText;
        Arm(std::chrono::seconds(5));
        WriteAll(asio::buffer(write_buffer_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (self->phase_ == Phase::kClosed) return;
            if (n > 0) self->Traffic(6, n);
            if (ec) return self->Close();
            self->Linger();
        });
    }

    void RefuseSpoolFull() {
        server_.LogBurst(server_.spool_full_log(),
                         "request bodies on disk reached SpoolLimit (" +
                             std::to_string(server_.config().settings.spool_limit_bytes >> 20) + " MB); 503 for " +
                             info_.method + " " + info_.path + " from " + remote_addr_);
        Refuse(503);
    }

    void Refuse(int status) {
        tx_.reset();  // no module saw the request; nothing else writes now
        phase_ = Phase::kLinger;
        if (server_.config().settings.write_access_log)
            server_.log().Access(remote_addr_ + " - - " + AccessTime() + " \"-\" " + std::to_string(status) + " -");
        write_buffer_ = ErrorResponse(server_.host().options().server_software, status);
        Arm(std::chrono::seconds(5));
        WriteAll(asio::buffer(write_buffer_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (n > 0) self->Traffic(6, n);
                              if (ec) return self->Close();
                              self->Linger();
                          });
    }

    // Half-close, then read and drop what the client still sends for a
    // moment, so that a reset does not destroy the response it has not read.
    void Linger() {
        phase_ = Phase::kLinger;
        if (stream_) return Close();  // the stream's end says it all
        if (tls_) {
            // close_notify, then the client's own, within the same moment.
            Arm(kLinger);
            tls_->async_shutdown([self = shared_from_this()](boost::system::error_code) {
                if (self->phase_ == Phase::kLinger) self->Close();
            });
            return;
        }
        boost::system::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        linger_bytes_ = 0;
        Arm(kLinger);
        LingerRead();
    }

    void LingerRead() {
        buffer_.clear();
        auto room = buffer_.prepare(kReadSize);
        Socket().async_read_some(room, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (self->phase_ != Phase::kLinger) return;
            self->linger_bytes_ += n;
            if (ec || self->linger_bytes_ > kLingerBytes) return self->Close();
            self->LingerRead();
        });
    }

    void OnStop(bool force) {
        if (phase_ == Phase::kClosed) return;
        if (phase_ == Phase::kModule && !force) return;  // ends after its response
        if (tx_) tx_->Close();
        Close();
    }

    void Close() {
        if (phase_ == Phase::kClosed) return;
        const bool module_running = phase_ == Phase::kModule && !module_done_;
        phase_ = Phase::kClosed;
        if (tx_ && tx_->module_wait) tx_->module_wait->ToWorker();
        if (tx_) tx_->Close();
        boost::system::error_code ignored;
        timer_.cancel();
        if (tls_ && tls_->native_handle() && SSL_is_init_finished(tls_->native_handle())) {
            // However it ended, a session that was agreed stays resumable
            // (OpenSSL drops it from the cache of a connection closed
            // without a close_notify either way).
            SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        Socket().close(ignored);
        if (stream_) stream_->Close();
        if (module_running && request_) {
            // The block must stay valid for the module: the host keeps it once
            // it is abandoned. Off this thread, since it may wait for a call.
            auto request = request_;
            if (!server_.workers().Post([request] { request->Abandon(); })) request->Abandon();
        }
        request_.reset();
        buffer_ = ReadBuffer();
        server_.Closed(this);
    }

    // ---------------------------------------------------------------- helpers
    // Deadlines are fields; one Asio timer wakes for the earliest of them.
    // Moving a deadline later (every phase does) costs no system call: the
    // timer, when it fires early, just sets itself again.
    void Arm(std::chrono::milliseconds after) { ArmAt(Clock::now() + after); }

    void ArmAt(Clock::time_point when) {
        timed_out_ = false;
        deadline_ = when;
        Rearm();
    }

    void Disarm() { deadline_ = Clock::time_point::max(); }

    void Rearm() {
        const auto want = std::min({deadline_, request_deadline_, watch_at_, module_wait_at_});
        if (want == Clock::time_point::max() || phase_ == Phase::kClosed) return;
        if (timer_armed_ && timer_expiry_ <= want) return;  // wakes in time anyway
        timer_armed_ = true;
        timer_expiry_ = want;
        timer_.expires_at(want);
        timer_.async_wait([self = shared_from_this(), want](boost::system::error_code ec) {
            if (ec || self->timer_expiry_ != want) return;  // replaced by an earlier one
            self->timer_armed_ = false;
            self->OnDeadline();
        });
    }

    void OnDeadline() {
        if (phase_ == Phase::kClosed) return;
        const auto now = Clock::now();
        if (now >= watch_at_) {
            watch_at_ = Clock::time_point::max();
            if (phase_ == Phase::kModule && !module_done_) WatchClient();
        }
        if (now >= module_wait_at_) {
            module_wait_at_ = Clock::time_point::max();
            if (phase_ == Phase::kModule && !module_done_ && tx_ && tx_->module_wait) tx_->module_wait->ToWorker();
        }
        if (phase_ == Phase::kModule && !module_done_ && now >= request_deadline_) {
            // The answer may have moved since this deadline was set.
            request_deadline_ = ModuleDeadline();
            if (now >= request_deadline_) {
                request_deadline_ = Clock::time_point::max();
                RequestTimedOut();
            }
        }
        if (now >= deadline_) {
            deadline_ = Clock::time_point::max();
            timed_out_ = true;
            switch (phase_) {
                case Phase::kIdle:
                case Phase::kLinger:
                    return Close();
                default: {
                    // Ends the pending read or write; its handler decides.
                    CancelIo();
                    if (phase_ == Phase::kModule && writing_) {
                        std::lock_guard lock(tx_->mu);
                        tx_->broken = true;
                        tx_->keep_alive = false;
                    }
                    break;
                }
            }
        }
        Rearm();
    }

    void Traffic(int kind, std::size_t n) {
        if (n > 0 && server_.host().HasTrafficHooks())
            server_.host().Traffic(&slot_.listener, kind, static_cast<int32_t>(n));
    }

    void AccessLog() {
        if (!server_.config().settings.write_access_log || !tx_) return;
        auto header = [&](std::string_view name) -> std::string {
            for (const auto& [n, v] : info_.headers)
                if (EqualsNoCase(n, name)) return v;
            return "-";
        };
        auto quoted = [](std::string s) {
            for (char& c : s)
                if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
            return "\"" + s + "\"";
        };
        int status = 0;
        uint64_t sent = 0;
        {
            std::lock_guard lock(tx_->mu);
            status = tx_->status;
            sent = tx_->gzipped ? tx_->gzip_sent : tx_->sent;
        }
        std::string target = info_.path + (info_.query.empty() ? "" : "?" + info_.query);
        server_.log().Access(remote_addr_ + " - - " + AccessTime() + " " +
                             quoted(info_.method + " " + target + " " + (stream_ ? "HTTP/2.0" : info_.protocol)) + " " +
                             std::to_string(status) + " " + std::to_string(sent) + " " + quoted(header("Referer")) +
                             " " + quoted(header("User-Agent")));
    }

    friend struct Transaction;

    Server& server_;
    ListenerSlot& slot_;
    tcp::socket socket_;              // moved into tls_ for TLS; unopened for a stream
    asio::any_io_executor executor_;  // the I/O thread's
    std::unique_ptr<TlsStream> tls_;  // null: plain HTTP
    std::shared_ptr<H2Stream> stream_;  // the HTTP/2 stream carrying the one request
    bool watching_ = false;           // a look at the client is reading
    void (Connection::*after_watch_)() = nullptr;  // what follows that read's end
    std::string tls_protocol_, tls_cipher_;
    long sni_site_ = -1;
    asio::steady_timer timer_;  // wakes for the earliest deadline below
    bool timer_armed_ = false;
    Clock::time_point timer_expiry_{};
    Clock::time_point deadline_ = Clock::time_point::max();          // of the current read, write or wait
    Clock::time_point request_deadline_ = Clock::time_point::max();  // hooks and a module must end by it
    Clock::time_point watch_at_ = Clock::time_point::max();          // the client is watched from then on
    Clock::time_point module_wait_at_ = Clock::time_point::max();    // a module's wait goes to a worker then
    ReadBuffer buffer_;
    std::optional<Parser> parser_;
    Phase phase_ = Phase::kIdle;
    bool first_ = true;
    bool timed_out_ = false;
    bool writing_ = false;
    bool module_done_ = false;
    bool client_gone_ = false;
    std::size_t header_bytes_ = 0;
    Clock::time_point header_deadline_{};
    Clock::time_point body_start_{};
    uint64_t body_bytes_ = 0;
    bool body_stalled_ = false;  // the body's deadline is the one without a byte
    Clock::time_point dispatched_at_{};  // hooks and the module got the request
    Clock::time_point answer_moved_{};   // the client last took bytes of the answer
    std::size_t linger_bytes_ = 0;
    uint64_t file_offset_ = 0;
    std::size_t file_piece_ = 0;  // of tx_->file_pieces
    std::string write_buffer_;
    char first_bytes_[256];  // what an idle connection reads into
    int inline_writes_ = 0;  // writes done in a row without the reactor

    std::string remote_addr_, remote_port_, local_addr_, local_port_;
    host::RequestInfo info_;
    std::string host_header_;
    const Site* site_ = nullptr;  // the site host_header_ names
    std::shared_ptr<Transaction> tx_;
    host::RequestHandle request_;
    std::mutex handled_mu_;
    std::string handled_by_;
};

namespace {

void Transaction::Kick() {
    if (kick_posted) return;
    kick_posted = true;
    if (t_holding_kicks == this) {
        t_kick_held = true;
        return;
    }
    if (auto c = connection.lock()) {
        c->Kick();
    } else {
        kick_posted = false;
    }
}

bool ConnectionExchange::WaitReadable(const kv_wait& wait, korva_server* block) {
    auto waiting = std::make_shared<ModuleWait>(tx_, wait, block);
    asio::dispatch(tx_->executor, [waiting, tx = tx_, timeout = wait.timeout_ms] {
        bool open = false;
        {
            std::lock_guard lock(tx->mu);
            open = tx->open;
        }
        auto c = tx->connection.lock();
        if (!open || !c) return waiting->ToWorker();
        if (tx->module_wait) tx->module_wait->ToWorker();
        tx->module_wait = waiting;
        waiting->Start();
        c->ModuleWaits(std::chrono::milliseconds(timeout));
    });
    return true;
}

ModuleWait::ModuleWait(std::shared_ptr<Transaction> tx, const kv_wait& wait, korva_server* block)
    : tx_(std::move(tx)), wait_(wait), block_(block) {}

void ModuleWait::Watch() {
    poller_ = ReadinessPoller::Current();
    token_ = poller_ ? poller_->Arm(wait_.handle, shared_from_this(), armed_before_) : 0;
    if (token_ == 0) return ToWorker();
    armed_before_ = true;
}

void ModuleWait::Ready() {
    const std::shared_ptr<Transaction> tx = tx_;
    t_holding_kicks = tx.get();
    t_kick_held = false;
    const int32_t next = wait_.ready(block_, wait_.context, KV_READY_NOW);
    t_holding_kicks = nullptr;
    switch (next) {
        case KV_WAIT_AGAIN:
            Watch();
            if (auto c = tx->connection.lock()) c->ModuleWaitsForMore();
            break;
        case KV_WAIT_ON_WORKER:
            ToWorker();
            break;
        default:
            End();
            break;
    }
    if (std::exchange(t_kick_held, false)) {
        if (auto c = tx->connection.lock()) {
            c->FlushNow();
        } else {
            std::lock_guard lock(tx->mu);
            tx->kick_posted = false;
        }
    }
}

Server& ModuleWait::ServerOf() const { return tx_->server; }

void ModuleWait::OnWorker(Server& server) {
    auto call = [wait = wait_, block = block_] { wait.ready(block, wait.context, KV_READY_WORKER); };
    if (!server.workers().Post(call)) call();  // stopping: no worker takes it
}

}  // namespace

namespace {
FileVersion VersionOf(const struct stat& st) {
    FileVersion v;
    v.device = static_cast<uint64_t>(st.st_dev);
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.size = static_cast<uint64_t>(st.st_size);
    v.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    v.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return v;
}

// Reads `data->size()` bytes from the start of `fd`; false when the file
// turns out shorter (it shrank under us).
bool ReadWhole(int fd, std::string* data) {
    std::size_t got = 0;
    while (got < data->size()) {
        ssize_t r = pread(fd, data->data() + got, data->size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A multipart answer's boundary: random, so that no file can hold it on purpose.
std::string MultipartBoundary() {
    unsigned char bytes[12] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // (never on Linux for so few bytes) the zeros are still a boundary
        got += static_cast<std::size_t>(r);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// A descriptor Route may hand on to the response, closed on every other way out.
struct OpenedFile {
    int fd = -1;
    std::string path;
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int Release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};
}  // namespace

bool Connection::Route(host::Request& request, Transaction& tx, const Site& site, host::Plugin** plugin,
                       std::string* handled_by) {
    host::Host& host = server_.host();
    const Config& config = server_.config();
    const auto& hidden = config.settings.hidden_segments;
    // Only the path part routes, whether or not the URI still carries a query.
    std::string uri = request.Variable("REQUEST_URI");
    uri = uri.substr(0, uri.find('?'));
    const std::string query = request.Variable("QUERY_STRING");
    std::string physical = request.Variable("PATH_TRANSLATED");
    const std::string& original_physical = tx.original_physical;

    auto decoded = host::DecodePath(uri);
    const bool from_uri = physical == original_physical || physical.empty();
    if (from_uri) {
        // Not placed by a hook: map the (possibly rewritten) URI under doc_root.
        if (!decoded || decoded->empty() || decoded->front() != '/' || !host::PathStaysInside(*decoded)) {
            host.RespondError(request, 400, "<li>The request names no valid path.</li>");
            return false;
        }
        physical = site.doc_root + *decoded;
    } else if (!HookPathIsSafe(physical, site.doc_root)) {
        // A hook's path that climbs out with ".." is refused, whatever
        // rule produced it: the file system must not be reachable that way.
        host.RespondError(request, 403, "<li>The request names no valid path.</li>");
        return false;
    }
    const auto under_root = [&](const std::string& path) { return IsUnderRoot(path, site.doc_root); };
    // What is hidden is the file, directory or script that would be served,
    // however the request reached it; below the document root only the part
    // under it counts, so a root that itself lies under a dot-directory works.
    const auto hidden_file = [&](const std::string& path) {
        return IsHiddenPath(under_root(path) ? std::string_view(path).substr(site.doc_root.size())
                                             : std::string_view(path),
                            hidden);
    };

    std::string script_uri = uri;
    struct stat st {};
    // A file that is likely to be sent is looked up by name once: a small
    // one kept from an earlier request is answered from memory while it is
    // still the same file; any other is opened at once, as nginx does, and
    // its descriptor says what a second look by name would. (Opened
    // non-blocking, so that a FIFO cannot hold the thread; anything but a
    // regular file is still refused below.)
    OpenedFile opened;
    std::shared_ptr<const std::string> cached;
    bool mapped_by_name = false;
    if (site.exec) server_.HandlerFor(Extension(uri), &mapped_by_name);
    bool exists = stat(physical.c_str(), &st) == 0;
    if (!mapped_by_name && exists && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) <= server_.file_cache().max_file())
            cached = server_.file_cache().Find(physical, VersionOf(st));
        if (!cached) {
            opened.fd = open(physical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (opened.fd >= 0 && fstat(opened.fd, &st) == 0 && S_ISREG(st.st_mode)) {
                opened.path = physical;
            } else {
                opened.Close();
            }
        }
    }
    std::string path_info;
    // The path under the document root that names the file: the URI's, or
    // the one a rule wrote ("/fix.php/$1" leaves path info in it too).
    std::optional<std::string> relative;
    if (from_uri) {
        relative = decoded;
    } else if (under_root(physical)) {
        relative = physical.substr(site.doc_root.size());
    }
    if (!exists && relative) {
        // As Apache's AcceptPathInfo and nginx's split_path_info: the first
        // prefix that names an existing file is the script and the rest its
        // path info, so "/index.php/slug/" runs index.php, and
        // "/uploads/a.jpg/x.php" is a picture with path info, not PHP.
        for (std::size_t slash = relative->find('/', 1); slash != std::string::npos;
             slash = relative->find('/', slash + 1)) {
            const std::string prefix = relative->substr(0, slash);
            struct stat pst {};
            if (stat((site.doc_root + prefix).c_str(), &pst) != 0) break;
            if (S_ISDIR(pst.st_mode)) continue;
            if (!S_ISREG(pst.st_mode)) break;
            physical = site.doc_root + prefix;
            path_info = relative->substr(slash);
            script_uri = prefix;
            st = pst;
            exists = true;
            SetScript(request, prefix, physical);
            request.SetVariable("PATH_INFO", path_info);
            break;
        }
    }
    if (hidden_file(physical)) {
        host.RespondError(request, 404, kNotFound);
        return false;
    }
    if (under_root(physical) &&
        server_.htaccess().Denied(site.doc_root, physical, exists && S_ISDIR(st.st_mode))) {
        host.RespondError(request, 403, "<li>The folder is closed to every client.</li>");
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        if (uri.empty() || uri.back() != '/') {
            host::ResponseHead head;
            head.status = 301;
            head.reason = "Moved Permanently";
            // Runs of '/' made one: "//sub" would be a protocol-relative
            // Location, sending the browser to the host "sub".
            std::string location;
            for (char c : uri)
                if (c != '/' || location.empty() || location.back() != '/') location += c;
            head.headers.emplace_back("Location", location + "/" + (query.empty() ? "" : "?" + query));
            head.headers.emplace_back("Content-Length", "0");
            host.Respond(request, head, {});
            return false;
        }
        std::string dir = physical;
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        bool found = false;
        for (const std::string& page : site.default_pages) {
            if (page.empty() || page.find('/') != std::string::npos || IsHiddenSegment(page, hidden)) continue;
            struct stat pst {};
            if (stat((dir + "/" + page).c_str(), &pst) == 0 && S_ISREG(pst.st_mode)) {
                physical = dir + "/" + page;
                script_uri = uri + page;
                st = pst;
                found = true;
                // Modules see the default page as the script; REQUEST_URI stays as asked.
                SetScript(request, script_uri, physical);
                break;
            }
        }
        if (!found) {
            if (config.settings.directory_listing) {
                Listing(request, dir, uri);
            } else {
                host.RespondError(request, 404, kNotFound);
            }
            return false;
        }
    }

    if (site.exec) {
        // The script's extension decides; a hook's physical path counts too,
        // so that a mapped script is never sent out as a file.
        bool mapped = false;
        *plugin = server_.HandlerFor(Extension(script_uri), &mapped);
        if (!mapped) *plugin = server_.HandlerFor(Extension(physical), &mapped);
        if (mapped) {
            // What the lookup above found, so that the module need not repeat it.
            request.SetVariable(KV_VAR_SCRIPT_FILE, exists && S_ISREG(st.st_mode) ? physical : std::string());
            *handled_by = *plugin ? (*plugin)->name() : "an unavailable module";
            if (!*plugin) server_.log().Error("no initialised module for " + script_uri);
            return true;
        }
    }

    if (!path_info.empty()) {
        // A file that runs nothing takes no path info.
        host.RespondError(request, 404, kNotFound);
        return false;
    }
    const std::string method = request.Variable("REQUEST_METHOD");
    if (method != "GET" && method != "HEAD") {
        host::ResponseHead head;
        head.status = 405;
        head.reason = std::string(host::ReasonPhrase(405));
        std::string page = host::ErrorPage(405, "", host.options().server_software);
        head.headers = {{"Allow", "GET, HEAD"},
                        {"Content-Type", "text/html; charset=utf-8"},
                        {"Content-Length", std::to_string(page.size())}};
        host.Respond(request, head, page);
        return false;
    }
    // A precompressed sibling (file.css.gz) is sent in the file's place to a
    // client that takes gzip, as nginx's gzip_static does; its modification
    // time is the answer's. Other clients get the file, told that it varies.
    const std::string type = config.MimeType(Extension(physical));
    bool precompressed = false, varies = false;
    if (config.settings.enable_gzip && exists && S_ISREG(st.st_mode)) {
        // A file that is compressed on the fly varies whether or not it has a
        // sibling (its 304 and HEAD answers say so too); a client that does
        // not take gzip then gets the file, so the sibling need not be looked for.
        varies = IsCompressibleType(type) && static_cast<uint64_t>(st.st_size) >= kGzipMinLength;
        const std::string sibling = physical + ".gz";
        struct stat gst {};
        if ((tx.accepts_gzip || !varies) && stat(sibling.c_str(), &gst) == 0 && S_ISREG(gst.st_mode)) {
            varies = true;
            if (tx.accepts_gzip) {
                precompressed = true;
                physical = sibling;
                st = gst;
                cached.reset();
                if (static_cast<uint64_t>(st.st_size) <= server_.file_cache().max_file())
                    cached = server_.file_cache().Find(physical, VersionOf(st));
            }
        }
    }
    auto since_time = ParseHttpDate(request.Variable("HTTP_IF_MODIFIED_SINCE"));
    const auto not_modified = [&] { return since_time && st.st_mtime <= *since_time; };
    // The Range field counts for GET and for HEAD (which gets GET's head),
    // after If-Modified-Since, unless If-Range names another version. A
    // precompressed file goes whole, as nginx's gzip_static sends it: the
    // client may have begun its download in the other representation (with
    // or without gzip, before the .gz was made), and a range of the one
    // joined to the start of the other would be garbage.
    const std::string range = request.Variable("HTTP_RANGE");
    const auto plan_ranges = [&] {
        if (range.empty() || precompressed) return RangePlan{};
        const std::string if_range = request.Variable("HTTP_IF_RANGE");
        if (!if_range.empty() && !IfRangeHolds(if_range, st.st_mtime, time(nullptr))) return RangePlan{};
        return PlanRanges(range, static_cast<uint64_t>(st.st_size));
    };
    // Answers with the file st describes: 304 when the client's copy is
    // current, 416 when no range asked for is in the file, else the file or
    // its ranges, from `content` (the whole file) or, when `fd` is open, read
    // from it after the head (the answer takes it over).
    auto respond = [&](std::string_view content, int fd) {
        OpenedFile file;
        file.fd = fd;
        host::ResponseHead head;
        const std::string modified = HttpDate(st.st_mtime);
        if (not_modified()) {
            head.status = 304;
            head.reason = "Not Modified";
            head.headers.emplace_back("Last-Modified", modified);
            if (varies) head.headers.emplace_back("Vary", "Accept-Encoding");
            host.Respond(request, head, {});
            return false;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const RangePlan plan = plan_ranges();
        if (plan.kind == RangePlan::kUnsatisfiable) {
            std::string page = host::ErrorPage(416, "", host.options().server_software);
            head.status = 416;
            head.reason = std::string(host::ReasonPhrase(416));
            head.headers = {{"Content-Type", "text/html; charset=utf-8"},
                            {"Content-Length", std::to_string(page.size())},
                            {"Content-Range", "bytes */" + std::to_string(size)}};
            host.Respond(request, head, page);
            return false;
        }
        std::vector<FilePiece> pieces;
        std::string content_type = type;
        if (plan.kind == RangePlan::kPartial) {
            head.status = 206;
            head.reason = "Partial Content";
            std::string boundary;
            if (plan.ranges.size() > 1) {
                boundary = MultipartBoundary();
                content_type = "multipart/byteranges; boundary=" + boundary;
            }
            pieces = RangePieces(plan.ranges, size, type, boundary);
        } else {
            pieces.push_back({{}, 0, size});
        }
        const uint64_t length = PiecesLength(pieces);
        head.headers = {{"Content-Type", content_type},
                        {"Content-Length", std::to_string(length)},
                        {"Last-Modified", modified}};
        if (plan.ranges.size() == 1) head.headers.emplace_back("Content-Range", ContentRange(plan.ranges[0], size));
        if (precompressed)
            head.headers.emplace_back("Content-Encoding", "gzip");
        else
            head.headers.emplace_back("Accept-Ranges", "bytes");
        if (varies) head.headers.emplace_back("Vary", "Accept-Encoding");
        // The type comes from the MIME table, never from the file's bytes:
        // an upload that holds HTML or script is not run as such by a browser.
        head.headers.emplace_back("X-Content-Type-Options", "nosniff");
        if (file.fd >= 0) {
            {
                std::lock_guard lock(tx.mu);
                tx.file_fd = file.Release();
                tx.file_size = length;
                tx.file_pieces = std::move(pieces);
            }
            host.Respond(request, head, {});
        } else if (plan.kind == RangePlan::kWhole) {
            host.Respond(request, head, content);
        } else {
            std::string body;
            body.reserve(static_cast<std::size_t>(length));
            for (const FilePiece& piece : pieces) {
                body += piece.head;
                body += content.substr(static_cast<std::size_t>(piece.offset), static_cast<std::size_t>(piece.length));
            }
            host.Respond(request, head, body);
        }
        return false;
    };
    // Nothing above moved to another file: st is still the cached one's.
    if (cached) return respond(*cached, -1);
    int fd = -1;
    const bool reused = opened.fd >= 0 && opened.path == physical;  // st came from it
    if (reused) {
        fd = opened.Release();
    } else if (exists && S_ISREG(st.st_mode)) {
        fd = open(physical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0 || (!reused && fstat(fd, &st) != 0) || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        host.RespondError(request, 404, kNotFound);
        return false;
    }
    if (not_modified()) {
        close(fd);
        return respond({}, -1);
    }
    if (static_cast<uint64_t>(st.st_size) <= server_.file_cache().max_file()) {
        // Read here, sent with its head and kept for the next request; a
        // file that shrank under us goes the streaming way, which reports it.
        std::string content(static_cast<std::size_t>(st.st_size), '\0');
        if (ReadWhole(fd, &content)) {
            close(fd);
            respond(content, -1);
            server_.file_cache().Put(physical, VersionOf(st), std::move(content));
            return false;
        }
    }
    return respond({}, fd);
}

void Connection::Listing(host::Request& request, const std::string& dir, const std::string& uri) {
    host::Host& host = server_.host();
    auto entries = ReadListing(dir);
    if (!entries) {
        host.RespondError(request, 403, "<li>The directory cannot be read.</li>");
        return;
    }
    const auto& hidden = server_.config().settings.hidden_segments;
    std::erase_if(*entries, [&](const ListingEntry& e) { return IsHiddenSegment(e.name, hidden); });
    std::string page = ListingPage(uri, *entries, host.options().server_software);
    host::ResponseHead head;
    head.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(page.size())}};
    host.Respond(request, head, page);
}

std::shared_ptr<Stoppable> StartConnection(Server& server, ListenerSlot& slot, tcp::socket socket) {
    auto connection = std::make_shared<Connection>(server, slot, std::move(socket));
    connection->Start();
    return connection;
}

void StartStreamConnection(Server& server, ListenerSlot& slot, const asio::any_io_executor& executor,
                           std::shared_ptr<H2Stream> stream, const Peer& peer) {
    auto connection = std::make_shared<Connection>(server, slot, tcp::socket(executor), std::move(stream), peer);
    connection->Start();
}

}  // namespace korva::korvad
