// fcgi_bridge: the four KVAPI entry points and the life of one request:
// pool selection, connection, FCGI_BEGIN_REQUEST and FCGI_PARAMS, the body
// through the host's body callback, then the relayed answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvapi.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "plugins/fastcgi/config.h"
#include "plugins/fastcgi/error_pages.h"
#include "plugins/fastcgi/params.h"
#include "plugins/fastcgi/pool.h"
#include "plugins/fastcgi/records.h"
#include "plugins/fastcgi/response.h"
#include "plugins/fastcgi/script.h"

namespace korva::fcgi {
namespace {

// Seconds a connection to an application may make no progress before the
// request is given up; KORVA_FCGI_IO_TIMEOUT overrides it.
constexpr int kDefaultIoTimeout = 300;
// While a request waits for its answer it looks this often whether the
// processes behind it still exist and whether its client is still there.
constexpr int kWatchTickMs = 250;
// An answer's body reaches the host in pieces of up to kBodyBatch bytes: the
// application's many small records (PHP flushes every 4 KB) would otherwise
// each cost the connection a wake-up and a write. Bytes never wait longer
// than kBodyDelayMs for more, so a page that streams still streams.
constexpr std::size_t kBodyBatch = 32 * 1024;
constexpr int kBodyDelayMs = 20;
// A request taken on one of the host's threads that must not wait: its
// opening records are no more than a fresh socket takes at once, and its
// answer is gathered there only while it is small and quick: one that is
// large, that pauses part-way (the host's watch time) or whose application
// stays silent for kNoWaitMs is relayed from a thread that may wait, as any
// other. Until then a request queued behind busy processes holds no thread.
constexpr std::size_t kNoWaitParams = 32 * 1024;
constexpr std::size_t kNoWaitReply = 64 * 1024;
constexpr uint32_t kNoWaitMs = 10000;

// Per-request record. Its memory comes from the host (KV_ALLOC) so that it
// lives as long as the request; the members are destroyed before the module
// ends the request, which is when the host may release that memory.
struct RequestRecord {
    korva_server* block = nullptr;
    uint64_t expected = 0;   // body length announced by CONTENT_LENGTH
    uint64_t forwarded = 0;  // body bytes sent as FCGI_STDIN
    int role = kResponderRole;
    int keep_connection = 0;
    std::string bind_path;
    int error = 0;
    uint16_t request_id = 1;
    PoolConnection connection;
    // The answer as far as it came while the host watched the connection,
    // and when the application last sent any of it (or was sent the request).
    std::string reply;
    int64_t heard_ms = 0;
    std::size_t scanned = 0;  // reply bytes known to hold whole records, none the last
    // Guarded by the module's records lock.
    bool in_callback = false;
    int64_t last_activity = 0;
};

struct Module {
    std::unique_ptr<PoolManager> manager;
    uintptr_t* token_location = nullptr;
    int io_timeout = kDefaultIoTimeout;

    // Records waiting for body bytes from the host.
    std::mutex records_mu;
    std::unordered_set<RequestRecord*> waiting;
};

Module* g_module = nullptr;

char kName[] = "FastCGI";
char kVersion[] = "1.2";
char kAuthor[] = "Oskel";
// "FastCGI 处理插件。集成动态进程池，上下文安全设置，FastCGI 程序与多路径绑定的支持。" in GBK.
char kDescription[] =
    "FastCGI \xb4\xa6\xc0\xed\xb2\xe5\xbc\xfe\xa1\xa3\xbc\xaf\xb3\xc9\xb6\xaf\xcc\xac\xbd\xf8"
    "\xb3\xcc\xb3\xd8\xa3\xac\xc9\xcf\xcf\xc2\xce\xc4\xb0\xb2\xc8\xab\xc9\xe8\xd6\xc3\xa3\xac"
    "FastCGI \xb3\xcc\xd0\xf2\xd3\xeb\xb6\xe0\xc2\xb7\xbe\xb6\xb0\xf3\xb6\xa8\xb5\xc4\xd6\xa7"
    "\xb3\xd6\xa1\xa3";

// Applications learn which interface started them; set on loading, so every
// environment copied later carries it.
[[maybe_unused]] const bool kInterfaceSet = [] {
    setenv("FCGI_INTERFACE", "KVAPI", 1);
    return true;
}();

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A variable at its full length (the host's size protocol), or nothing.
std::optional<std::string> Variable(korva_server* s, const char* name) {
    // Some twenty variables per request: the first try goes to the stack,
    // uncleared (the host terminates what it copies).
    char local[4096];
    std::vector<char> heap;
    char* buffer = local;
    uint32_t capacity = sizeof local;
    for (int round = 0; round < 4; ++round) {
        uint32_t size = capacity;
        if (s->GetVariable(s, name, buffer, &size)) {
            buffer[capacity - 1] = '\0';
            return std::string(buffer);
        }
        if (size <= capacity) return std::nullopt;  // unknown variable
        heap.assign(size, '\0');
        buffer = heap.data();
        capacity = size;
    }
    return std::nullopt;
}

// The variables a request's start reads: the environment's, then these.
enum : std::size_t { kContentLengthVar = 0, kScriptFileVar = 1 };

// Fetched in one host call where the host offers it (KV_GET_VARIABLES, one
// lock instead of one per name), else one by one; values back to back in one
// buffer.
class StartVariables {
public:
    explicit StartVariables(korva_server* s) {
        static const std::vector<const char*> names = [] {
            std::vector<const char*> all(kEnvironmentNames, kEnvironmentNames + kEnvironmentNameCount);
            all.insert(all.end(), {"CONTENT_LENGTH", KV_VAR_SCRIPT_FILE});
            return all;
        }();
        spans_.assign(names.size(), {0, kMissing});
        values_.reserve(1024);
        kv_variables batch{names.data(), static_cast<uint32_t>(names.size()), &Found, this};
        if (s->Service(s, KV_GET_VARIABLES, 0, &batch, sizeof batch)) return;
        spans_.assign(names.size(), {0, kMissing});
        values_.clear();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (auto value = Variable(s, names[i])) Keep(i, *value);
    }
    // kEnvironmentNames[index]
    std::optional<std::string_view> Environment(std::size_t index) const { return At(index); }
    // kContentLengthVar, kScriptFileVar
    std::optional<std::string_view> Own(std::size_t which) const { return At(kEnvironmentNameCount + which); }

private:
    static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
    static void KVAPI Found(void* context, uint32_t index, const char* value, uint32_t length) {
        auto* self = static_cast<StartVariables*>(context);
        if (index < self->spans_.size()) self->Keep(index, std::string_view(value, length));
    }
    void Keep(std::size_t index, std::string_view value) {
        spans_[index] = {values_.size(), value.size()};
        values_.append(value);
    }
    std::optional<std::string_view> At(std::size_t index) const {
        if (index >= spans_.size() || spans_[index].second == kMissing) return std::nullopt;
        return std::string_view(values_).substr(spans_[index].first, spans_[index].second);
    }
    std::string values_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset, length
};

// The request's application environment (KV_GET_ENVIRONMENT): nothing from
// a host without it. Values back to back in one buffer, as above.
class ApplicationEnvironment {
public:
    explicit ApplicationEnvironment(korva_server* s) {
        kv_environment request{&Found, this};
        if (!s->Service(s, KV_GET_ENVIRONMENT, 0, &request, sizeof request)) {
            texts_.clear();
            spans_.clear();
        }
        pairs_.reserve(spans_.size());
        for (const auto& [at, name_length, value_length] : spans_)
            pairs_.emplace_back(std::string_view(texts_).substr(at, name_length),
                                std::string_view(texts_).substr(at + name_length, value_length));
    }
    const ApplicationPairs& pairs() const { return pairs_; }

private:
    static void KVAPI Found(void* context, const char* name, uint32_t name_length, const char* value,
                            uint32_t value_length) {
        auto* self = static_cast<ApplicationEnvironment*>(context);
        self->spans_.push_back({self->texts_.size(), name_length, value_length});
        self->texts_.append(name, name_length).append(value, value_length);
    }
    struct Span {
        std::size_t at, name_length, value_length;
    };
    std::string texts_;
    std::vector<Span> spans_;
    ApplicationPairs pairs_;  // views into texts_, made once it no longer grows
};

int32_t Service(korva_server* s, int32_t code, const void* data = nullptr, uint32_t extra = 0) {
    void* arg = const_cast<void*>(data);
    return s->Service(s, code, 0, &arg, extra);
}

// Ends the request; a failed one is ended so that the client can tell.
int32_t EndRequest(korva_server* s, bool complete) {
    return s->Service(s, KV_END_REQUEST, complete ? KV_END_COMPLETE : KV_END_FAILED, nullptr, 0);
}

void Log(korva_server* s, const std::string& text) { Service(s, KV_LOG, text.c_str()); }

// Sends one of the module's pages; 1 when it went out completely. A request
// whose header already went out cannot show a page any more: it is ended as
// failed, so that the client neither waits nor takes what it got for whole.
int32_t SendPage(korva_server* s, ErrorPage which) {
    PageText page = BuildErrorPage(which);
    int32_t ok = Service(s, KV_SEND_HEADERS, page.headers.c_str(),
                         static_cast<uint32_t>(page.headers.size()));
    if (ok) ok = s->WriteBody(s, page.body.data(), static_cast<uint32_t>(page.body.size()));
    int32_t ended = EndRequest(s, ok != 0);
    return ok ? ended : 0;
}

// The host's own error page for a status the module's pages do not cover.
int32_t SendHostError(korva_server* s, int32_t status) {
    void* fragment = const_cast<char*>("");
    return s->Service(s, KV_SEND_ERROR, status, &fragment, 0);
}

// The answer's records are read in large pieces: a small answer, with its
// closing records, usually arrives in one receive instead of one per field.
// While nothing arrives, `watch` runs every tick; it returns false to give up.
class SocketSource : public ByteSource {
public:
    // `due`, asked before each wait, returns how long the wait may last
    // (milliseconds, or -1 for no limit) and does what is due meanwhile.
    // `idle_ms`: how long the application has been silent already.
    SocketSource(int fd, int io_timeout, std::function<bool()> watch, std::function<int()> due = nullptr,
                 int64_t idle_ms = 0)
        : fd_(fd), io_timeout_s_(io_timeout), watch_(std::move(watch)), due_(std::move(due)), idle_ms_(idle_ms) {}
    bool Read(void* buffer, std::size_t n) override {
        char* out = static_cast<char*>(buffer);
        while (n > 0) {
            if (pos_ == end_) {
                // After a read that filled the buffer, more is likely waiting:
                // read again at once instead of asking poll first.
                if (!more_ && !WaitReadable()) return false;
                more_ = false;
                if (n >= sizeof data_) return platform::ReadFull(fd_, out, n, io_timeout_s_);
                ssize_t r = recv(fd_, data_, sizeof data_, 0);
                if (r > 0) {
                    pos_ = 0;
                    end_ = static_cast<std::size_t>(r);
                    more_ = end_ == sizeof data_;
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    return false;
                }
                continue;
            }
            std::size_t k = std::min(n, end_ - pos_);
            std::memcpy(out, data_ + pos_, k);
            pos_ += k;
            out += k;
            n -= k;
        }
        return true;
    }

private:
    bool WaitReadable() {
        int64_t idle_ms = std::exchange(idle_ms_, 0);
        int since_watch = 0;
        for (;;) {
            int timeout = kWatchTickMs - since_watch;
            if (due_) {
                const int limit = due_();
                if (limit >= 0 && limit < timeout) timeout = limit;
            }
            pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, timeout);
            if (r > 0) return true;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            idle_ms += timeout;
            since_watch += timeout;
            if (since_watch < kWatchTickMs) continue;
            since_watch = 0;
            if (idle_ms >= int64_t{io_timeout_s_} * 1000 || (watch_ && !watch_())) return false;
        }
    }

    int fd_;
    int io_timeout_s_;
    std::function<bool()> watch_;
    std::function<int()> due_;
    int64_t idle_ms_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool more_ = false;
    char data_[16384];
};

// What arrived already, then the rest from `more`.
class PrefixedSource : public ByteSource {
public:
    PrefixedSource(std::string_view prefix, ByteSource* more) : prefix_(prefix), more_(more) {}
    bool Read(void* buffer, std::size_t n) override {
        char* out = static_cast<char*>(buffer);
        const std::size_t k = std::min(n, prefix_.size());
        std::memcpy(out, prefix_.data(), k);
        prefix_.remove_prefix(k);
        if (k == n) return true;
        return more_ && more_->Read(out + k, n - k);
    }

private:
    std::string_view prefix_;
    ByteSource* more_;
};

// Whether `data` holds a whole FCGI_END_REQUEST record (records before it
// whole too). *scanned carries the walk over from the last look.
bool HoldsEndRecord(std::string_view data, std::size_t* scanned) {
    std::size_t at = *scanned;
    while (data.size() - at >= kHeaderSize) {
        const auto* h = reinterpret_cast<const unsigned char*>(data.data() + at);
        const std::size_t whole = kHeaderSize + ((std::size_t{h[4]} << 8) | h[5]) + h[6];
        if (data.size() - at < whole) break;
        if (h[1] == kEndRequest) return true;
        at += whole;
    }
    *scanned = at;
    return false;
}

class HostOutput : public ResponseOutput {
public:
    explicit HostOutput(korva_server* s) : s_(s) {}
    bool SendHeaders(std::string_view block) override {
        std::string text(block);
        return Service(s_, KV_SEND_HEADERS, text.c_str(), static_cast<uint32_t>(text.size())) != 0;
    }
    bool WriteBody(std::string_view data) override {
        if (!ok_) return false;
        if (pending_.empty()) {
            if (data.size() >= kBodyBatch) return Write(data);
            since_ = std::chrono::steady_clock::now();
        }
        pending_.append(data);
        return pending_.size() < kBodyBatch || Drain();
    }
    // Hands the held bytes to the host; false once the host refused any.
    bool Drain() {
        if (pending_.empty()) return ok_;
        const bool ok = Write(pending_);
        pending_.clear();
        return ok;
    }
    // Before the source waits: drains what has waited long enough; returns how
    // long the rest may still wait (-1: nothing held).
    int Due() {
        if (pending_.empty()) return -1;
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since_);
        if (held.count() >= kBodyDelayMs) {
            Drain();
            return -1;
        }
        return kBodyDelayMs - static_cast<int>(held.count());
    }

private:
    bool Write(std::string_view data) {
        ok_ = ok_ && s_->WriteBody(s_, data.data(), static_cast<uint32_t>(data.size())) != 0;
        return ok_;
    }

    korva_server* s_;
    std::string pending_;
    std::chrono::steady_clock::time_point since_;
    bool ok_ = true;
};

class RelaySink : public RecordSink {
public:
    RelaySink(korva_server* s, ResponseOutput* output) : s_(s), translator_(output) {}
    void Stdout(std::string_view part, std::size_t record_length) override {
        translator_.Stdout(part, record_length);
    }
    void Stderr(std::string_view text) override {
        // The log takes a C string: the text ends at its first NUL.
        Log(s_, std::string(text.substr(0, text.find('\0'))));
    }
    const ResponseTranslator& translator() const { return translator_; }

private:
    korva_server* s_;
    ResponseTranslator translator_;
};

bool Send(RequestRecord& r, const std::string& bytes) {
    return platform::WriteFull(r.connection.fd, bytes.data(), bytes.size(), g_module->io_timeout);
}

// Like Send, telling how many bytes went out before a failure.
bool SendCounted(RequestRecord& r, const std::string& bytes, std::size_t* written) {
    return platform::WriteCounted(r.connection.fd, bytes.data(), bytes.size(), g_module->io_timeout, written);
}

// Tells the application to drop the request, then closes the connection.
void Abort(RequestRecord& r) {
    r.error = 1;
    if (r.connection) {
        std::string abort = EncodeAbortRequest(r.request_id);
        if (!Send(r, abort)) r.error = errno ? errno : 1;
    }
    g_module->manager->Release(r.connection);
}

// Releases what the record holds outside host memory; the block stays usable.
korva_server* Dispose(RequestRecord* r) {
    korva_server* s = r->block;
    if (r->connection) g_module->manager->Release(r->connection);
    r->~RequestRecord();
    return s;
}

int32_t Fail(RequestRecord* r, ErrorPage page) {
    Abort(*r);
    return SendPage(Dispose(r), page);
}

// After the answer was read: ends the request as the answer allows. The
// record is gone afterwards.
void Conclude(RequestRecord* r, ReadOutcome outcome, const RelaySink& sink) {
    korva_server* s = r->block;
    if (outcome != ReadOutcome::kEnded) {
        Fail(r, ErrorPage::kBusy);
        return;
    }
    if (sink.translator().header_too_large()) {
        Log(s, "fcgi_bridge: [" + r->bind_path + "] sent a header block of more than " +
                   std::to_string(kMaxHeaderBlock) + " bytes; answered 502");
        Dispose(r);
        SendHostError(s, 502);
        return;
    }
    const bool clean = r->error == 0;
    Dispose(r);
    if (clean) {
        EndRequest(s, true);
    } else {
        SendPage(s, ErrorPage::kBusy);
    }
}

// Relays the answer and ends the request: what arrived already, then, unless
// `arrived_whole`, the rest from the application as it comes. The record is
// gone afterwards.
void RelayAnswer(RequestRecord* r, bool arrived_whole, int64_t idle_ms = 0) {
    korva_server* s = r->block;
    HostOutput output(s);
    RelaySink sink(s, &output);
    std::optional<SocketSource> socket;
    if (!arrived_whole) {
        socket.emplace(
            r->connection.fd, g_module->io_timeout,
            [r, s] {
                // Processes found ended close their socket, which fails this wait at
                // once when none is left; a client that left frees the connection.
                g_module->manager->Watch(r->connection);
                return s->WriteBody(s, "", 0) != 0;
            },
            [&output] { return output.Due(); }, idle_ms);
    }
    PrefixedSource source(r->reply, socket ? &*socket : nullptr);
    // Per request, not per thread: workers come and go, and a library's
    // thread-local storage on threads it did not start is best avoided. No
    // part of an answer that is all here is larger than it.
    const std::size_t size = arrived_whole ? std::max<std::size_t>(1, std::min(r->reply.size(), kStdinPart)) : kStdinPart;
    std::unique_ptr<char[]> parts(new char[size]);  // filled before it is read
    ReadOutcome outcome = ReadResponse(source, sink, parts.get());
    output.Drain();
    Conclude(r, outcome, sink);
}

// The host saw the application's connection readable (KV_WAIT_READABLE).
int32_t KVAPI ReplyReady(korva_server*, void* context, int32_t where) {
    auto* r = static_cast<RequestRecord*>(context);
    if (!g_module || !r) return KV_WAIT_DONE;
    if (where != KV_READY_NOW) {
        // The time the host watched counts towards the I/O time-out.
        RelayAnswer(r, false, std::max<int64_t>(0, NowMilliseconds() - r->heard_ms));
        return KV_WAIT_DONE;
    }
    char chunk[16384];
    for (;;) {
        const ssize_t n = recv(r->connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            r->heard_ms = NowMilliseconds();
            r->reply.append(chunk, static_cast<std::size_t>(n));
            if (HoldsEndRecord(r->reply, &r->scanned)) break;
            if (r->reply.size() > kNoWaitReply) return KV_WAIT_ON_WORKER;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return KV_WAIT_AGAIN;
        break;  // ended or failed: what came is all there is
    }
    RelayAnswer(r, true);
    return KV_WAIT_DONE;
}

void Unwait(RequestRecord* r) {
    std::lock_guard lock(g_module->records_mu);
    g_module->waiting.erase(r);
}

// Body portions from the host. A portion of length 0 means the body ended
// before CONTENT_LENGTH bytes arrived.
int32_t KVAPI BodyCallback(void*, const void* data, uint32_t length, void* context) {
    auto* r = static_cast<RequestRecord*>(context);
    if (!g_module || !r) return 0;
    {
        std::lock_guard lock(g_module->records_mu);
        // Not waiting: already finished, or given up by the idle check.
        if (!g_module->waiting.count(r) || r->in_callback) return 0;
        r->in_callback = true;
        r->last_activity = NowSeconds();
    }
    if (length == 0 || !data) {
        Unwait(r);
        Fail(r, ErrorPage::kPostData);
        return 1;
    }
    std::string_view block(static_cast<const char*>(data),
                           static_cast<std::size_t>(std::min<uint64_t>(length, r->expected - r->forwarded)));
    while (!block.empty()) {
        std::string_view part = block.substr(0, kStdinPart);
        if (!Send(*r, EncodeStdinPart(r->request_id, part))) {
            Unwait(r);
            Fail(r, ErrorPage::kPostData);
            return 1;
        }
        r->forwarded += part.size();
        block.remove_prefix(part.size());
    }
    if (r->forwarded < r->expected) {
        std::lock_guard lock(g_module->records_mu);
        r->in_callback = false;
        return 1;
    }
    Unwait(r);
    if (!Send(*r, EncodeStdinEnd(r->request_id))) {
        Fail(r, ErrorPage::kPostData);
        return 1;
    }
    RelayAnswer(r, false);
    return 1;
}

// Requests whose body stopped arriving hold a connection and a process;
// after the I/O time-out they are given up like a failed body.
void DropIdleRequests() {
    if (!g_module) return;
    std::vector<RequestRecord*> idle;
    const int64_t now = NowSeconds();
    {
        std::lock_guard lock(g_module->records_mu);
        for (RequestRecord* r : g_module->waiting)
            if (!r->in_callback && now - r->last_activity > g_module->io_timeout) idle.push_back(r);
        for (RequestRecord* r : idle) g_module->waiting.erase(r);
    }
    for (RequestRecord* r : idle) Fail(r, ErrorPage::kPostData);
}

int IoTimeoutFromEnvironment() {
    const char* text = std::getenv("KORVA_FCGI_IO_TIMEOUT");
    if (!text || !*text) return kDefaultIoTimeout;
    int v = std::atoi(text);
    return v > 0 ? v : kDefaultIoTimeout;
}

// A server running as root starts its applications as an unprivileged
// user: the configured one, else www-data, else nobody. When none exists,
// nothing is started at all rather than as root.
void RunAs(const Config& config, PoolOptions* options, korva_server* s) {
    if (geteuid() != 0) return;
    std::vector<std::string> names;
    if (config.user.empty()) {
        names = {"www-data", "nobody"};
    } else {
        names = {config.user};
    }
    for (const std::string& name : names) {
        uid_t uid;
        gid_t gid;
        if (korva::platform::LookUpUser(name, &uid, &gid) && uid != 0) {
            options->uid = uid;
            options->gid = gid;
            return;
        }
    }
    options->refuse_start = "No user " + names.front() +
                            " to run FastCGI applications as; they never run as root\n";
    Log(s, "fcgi_bridge: " + options->refuse_start.substr(0, options->refuse_start.size() - 1));
}

std::string Absolute(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return platform::JoinPath(base, path);
}

// Takes a request: Korva_PluginProc (`may_wait`), or on a host thread that
// must not wait, where anything that would wait puts it off (KV_TRY_LATER)
// before any of it is done.
int32_t Start(korva_server* s, bool may_wait) {
    if (!g_module || !s) return may_wait ? 0 : KV_TRY_LATER;
    const StartVariables vars(s);
    const std::string path_translated(vars.Environment(kPathTranslated).value_or(""));
    const std::string script_name(vars.Environment(kScriptName).value_or(""));
    const uint64_t expected = ParseContentLength(vars.Own(kContentLengthVar).value_or(""));
    // A body goes to the application by writes that may wait.
    if (!may_wait && expected != 0) return KV_TRY_LATER;

    // The script is found first: a rewrite to "/fix.php/$1" names a file
    // whose path info the host has not split off.
    const std::optional<std::string_view> document_root = vars.Environment(kDocumentRoot);
    const ScriptLocation where =
        LocateScript({path_translated, document_root.value_or(""), vars.Own(kScriptFileVar)}, &ProbeFile);

    bool script_missing = false;
    bool would_start = false;
    std::optional<std::string> bind_path = g_module->manager->Select(
        where.split ? where.name : script_name, [&](const std::string&) { return where.found; }, &script_missing,
        may_wait ? nullptr : &would_start);
    if (would_start) return KV_TRY_LATER;
    // A template pool serves the script, but there is no such script; or
    // the file found under the path serves as no script here ("/picture.jpg"
    // of "/picture.jpg/x.php" is no PHP, whatever the path's end said).
    if (!bind_path && (script_missing || where.split)) return SendHostError(s, 404);
    if (!bind_path) return SendPage(s, ErrorPage::kBindPath);
    // An application is never handed a script that does not exist: it would
    // go looking for one itself (php-cgi's fix_pathinfo walks back to any
    // file of the path, an upload included).
    if (!path_translated.empty() && !where.found) return SendHostError(s, 404);

    // Where the script was split here, the application is told so.
    auto lookup = [&vars, &where](std::size_t index) -> std::optional<std::string_view> {
        if (where.split) {
            switch (index) {
                case kPathTranslated:
                case kScriptFilename: return where.file;
                case kScriptName:
                case kUrl: return where.name;
                case kPathInfo: return where.path_info;
                default: break;
            }
        }
        return vars.Environment(index);
    };
    const ApplicationEnvironment application(s);

    // A variable too large for one FCGI_PARAMS record cannot reach the
    // application whole: the request is refused before any connection.
    const uint16_t request_id = RequestIdFor(s);
    std::string refused;
    ParamsEncoder encoder(request_id, 960);  // a typical request's, within malloc's per-thread cache
    const bool fits = VisitEnvironment(
        lookup, expected,
        [&](std::string_view name, std::string_view value) {
            if (encoder.Add(name, value)) return true;
            refused = name;
            return false;
        },
        application.pairs());
    std::string params = fits ? encoder.Finish() : std::string();
    if (params.empty()) {
        const bool from_uri = refused == "QUERY_STRING" || refused == "REQUEST_URI" ||
                              refused == "PATH_TRANSLATED" || refused == "SCRIPT_NAME" ||
                              refused == "SCRIPT_FILENAME" || refused == "URL" ||
                              refused == "PATH_INFO";
        const int32_t status = from_uri ? 414 : 431;
        Log(s, "fcgi_bridge: request variable " + refused + " does not fit in one FCGI_PARAMS "
               "record (65535 bytes); answered " + std::to_string(status));
        return SendHostError(s, status);
    }
    if (!may_wait && params.size() > kNoWaitParams) return KV_TRY_LATER;

    PoolConnection connection;
    if (may_wait) {
        connection = g_module->manager->Connect(*bind_path);
    } else if (auto c = g_module->manager->TryConnect(*bind_path)) {
        connection = *c;
    } else {
        return KV_TRY_LATER;
    }

    void* memory = nullptr;
    if (!s->Service(s, KV_ALLOC, 0, &memory, sizeof(RequestRecord)) || !memory) {
        g_module->manager->Release(connection);
        return SendPage(s, ErrorPage::kMemory);
    }
    auto* r = new (memory) RequestRecord;
    r->block = s;
    r->request_id = request_id;
    r->expected = expected;
    r->bind_path = *bind_path;
    r->connection = connection;
    // Impersonation has no meaning on this platform: the token stays unused.
    r->error = 0;
    r->role = kResponderRole;
    r->keep_connection = 0;
    if (!r->connection) {
        SendPage(Dispose(r), ErrorPage::kBusy);
        return 0;
    }
    // FCGI_BEGIN_REQUEST and the parameter stream leave in one write; a
    // failure inside the first record still counts as a failed start.
    std::string opening = EncodeBeginRequest(r->request_id);
    const std::size_t begin_size = opening.size();
    opening += params;
    params.clear();
    std::size_t written = 0;
    if (!SendCounted(*r, opening, &written)) {
        if (written < begin_size) {
            Fail(r, ErrorPage::kBusy);
            return 0;
        }
        r->error = errno ? errno : 1;
    }

    if (r->expected == 0) {
        void* context = r;
        s->Service(s, KV_BODY_CALLBACK, 0, &context, 0);
        if (may_wait) {
            RelayAnswer(r, false);
            return 1;
        }
        // The host watches the connection with its own; the answer is read
        // when it is there.
        r->heard_ms = NowMilliseconds();
        const auto limit = static_cast<uint32_t>(std::min<int64_t>(kNoWaitMs, int64_t{g_module->io_timeout} * 1000));
        kv_wait wait{static_cast<intptr_t>(r->connection.fd), limit, &ReplyReady, r};
        if (!s->Service(s, KV_WAIT_READABLE, 0, &wait, sizeof wait)) Fail(r, ErrorPage::kBusy);
        return 1;
    }
    {
        std::lock_guard lock(g_module->records_mu);
        r->last_activity = NowSeconds();
        g_module->waiting.insert(r);
    }
    void* context = r;
    if (!s->Service(s, KV_BODY_CALLBACK, 0, &context, 0)) {
        Unwait(r);
        Fail(r, ErrorPage::kPostData);
    }
    return 1;
}

int32_t KVAPI TryProc(korva_server* s) { return Start(s, false); }

}  // namespace
}  // namespace korva::fcgi

using namespace korva::fcgi;

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** lpszPluginName, char** lpszVersion,
                                                   char** lpszAuthor, char** lpszDescription) {
    if (lpszPluginName) *lpszPluginName = kName;
    if (lpszVersion) *lpszVersion = kVersion;
    if (lpszAuthor) *lpszAuthor = kAuthor;
    if (lpszDescription) *lpszDescription = kDescription;
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server* s) {
    if (g_module || !s) return 1;
    auto* module = new Module;
    s->Service(s, KV_IMPERSONATION_TOKEN, 0, &module->token_location, 0);
    KV_BODY_CALLBACK_FN callback = &BodyCallback;
    s->Service(s, KV_BODY_CALLBACK, 0, &callback, 0);
    KORVA_PLUGIN_PROC_FN try_proc = &TryProc;
    s->Service(s, KV_TRY_PROC, 0, &try_proc, 0);
    module->io_timeout = IoTimeoutFromEnvironment();

    PoolOptions options;
    options.runtime_dir = korva::platform::RuntimeDirectory();
    options.io_timeout = module->io_timeout;
    options.on_pass = [] { DropIdleRequests(); };
    const std::string dir = korva::platform::CurrentDirectory();
    Config config = LoadConfig(korva::platform::JoinPath(dir, "fcgi_bridge.ini"));
    options.impersonate = config.impersonate;
    RunAs(config, &options, s);
    for (const std::string& warning : config.warnings) Log(s, warning);
    module->manager = std::make_unique<PoolManager>(options);
    g_module = module;
    module->manager->StartBackground();

    setenv("_FCGI_NTAUTH_IMPERSONATE_",
           ImpersonationFlag(config, std::getenv("OS")) ? "1" : "0", 1);
    for (PoolConfig& pool : config.pools) {
        pool.app_path = Absolute(pool.app_path, dir);
        module->manager->AddPool(pool, korva::platform::CurrentEnvironment());
    }
    return 1;
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) { return Start(s, true); }

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    Module* module = g_module;
    if (!module) return;
    // Requests still waiting for their body will never get it now.
    std::vector<RequestRecord*> waiting;
    {
        std::lock_guard lock(module->records_mu);
        for (RequestRecord* r : module->waiting)
            if (!r->in_callback) waiting.push_back(r);
        for (RequestRecord* r : waiting) module->waiting.erase(r);
    }
    for (RequestRecord* r : waiting) Fail(r, ErrorPage::kBusy);
    module->manager->Shutdown();
    g_module = nullptr;
    delete module;
}

}  // extern "C"
