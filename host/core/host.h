// The host side of KVAPI, shared by korvad and the in-memory test host: loaded
// plugins and their hooks, request blocks and every service code. A front end
// (a socket connection, or memory in tests) supplies an Exchange per request.
// All members are thread-safe; a request may be ended from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvapi.h"
#include "platform/dynlib.h"

namespace korva::host {

// A listening endpoint. The `listener` word of every block is the address of
// one of these; front ends keep them alive for the host's lifetime.
struct Listener {
    std::string address;  // SERVER_ADDR / LOCAL_ADDR
    std::string port;     // SERVER_PORT / LOCAL_PORT, decimal
    std::atomic<int32_t> connections{0};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;  // as the module sent them, without Status lines
};

// What a front end does for one request. Calls arrive on whatever thread the
// module uses, one at a time per request (the core serialises them).
class Exchange {
public:
    virtual ~Exchange() = default;
    // Next bytes of the request body; 0 at its end or on a broken connection.
    virtual uint32_t ReadBody(void* buffer, uint32_t capacity) = 0;
    virtual bool SendHead(const ResponseHead& head) = 0;
    virtual bool SendBody(const void* data, std::size_t length) = 0;
    // The response is complete. Called exactly once per request, unless Abort is.
    virtual void Finish() = 0;
    // The response failed after its header went out: end it so that the client
    // can tell (a chunked body left unterminated, a declared length left short,
    // the connection closed). Called instead of Finish, exactly once.
    virtual void Abort() { Finish(); }
    // Watches `wait.handle` for the module (KV_WAIT_READABLE), calling
    // `wait.ready` as that service says. False when this front end cannot;
    // the module then waits on its own.
    virtual bool WaitReadable(const kv_wait& wait, korva_server* block) {
        (void)wait;
        (void)block;
        return false;
    }
    // KV_SAME_SITE: whether a request on this connection naming `host` in its
    // Host header would be served by this request's site. A front end that
    // serves one site only may leave it false: exact host texts still match.
    virtual bool SameSite(std::string_view host) {
        (void)host;
        return false;
    }
};

// Request values: variable name -> value, in the order the front end set them.
class Variables {
public:
    void Set(std::string_view name, std::string_view value);
    // Set for a name the caller knows is not there yet (building a request's set).
    void Append(std::string_view name, std::string_view value) { items_.emplace_back(name, value); }
    void Reserve(std::size_t n) { items_.reserve(n); }
    const std::string* Find(std::string_view name) const;
    void Erase(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

class Host;
class Plugin;
struct Request;

// Decodes a KV_SEND_HEADERS block: an optional first line "Status: <code> <reason>",
// header lines separated by CRLF (a lone LF is accepted too), with or without a
// final blank line. Returns false for a block that holds no valid status.
bool ParseHeaderBlock(std::string_view block, ResponseHead* head);

// The host's own error page for a status, with a module's fragment in its body.
std::string ErrorPage(int status, std::string_view fragment, std::string_view software);
std::string_view ReasonPhrase(int status);

// One loaded module.
class Plugin {
public:
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    bool initialised() const { return initialised_; }
    // Whether the module can take a request on a thread that must not wait.
    bool can_try() const { return initialised_ && try_proc_ != nullptr; }
    void GetInfo(std::string* name, std::string* version, std::string* author,
                 std::string* description) const;

private:
    friend class Host;
    friend struct Request;
    Host* host_ = nullptr;
    std::string name_;
    std::string path_;
    platform::DynamicLibrary library_;
    KORVA_GET_PLUGIN_INFO_FN get_info_ = nullptr;
    KORVA_INIT_PLUGIN_FN init_ = nullptr;
    KORVA_PLUGIN_PROC_FN proc_ = nullptr;
    KORVA_FREE_PLUGIN_FN free_ = nullptr;
    KV_BODY_CALLBACK_FN body_callback_ = nullptr;
    KORVA_PLUGIN_PROC_FN try_proc_ = nullptr;  // KV_TRY_PROC
    korva_server init_block_{};
    bool initialising_ = false;
    bool initialised_ = false;
};

// Outcome of one request as far as the host core is concerned.
enum class Disposition {
    kAnsweredByHook,   // a request hook answered (returned 0)
    kContinue,         // no hook answered: route it
};

// A request in flight. Created by a front end with NewRequest; the block it
// hands to modules lives until the module ends the request (code 5 or 2) and
// the front end has released its handle.
struct Request {
    korva_server block{};  // first member: modules get &block
    Host* host = nullptr;
    Listener* listener = nullptr;
    Variables vars;
    // The application environment (KV_GET_ENVIRONMENT): the front end fills
    // it with the site's pairs before any module sees the request; modules
    // change it under mu (KV_SET_REQUEST_VALUE, KV_VALUE_ENVIRONMENT).
    Variables environment;

    // Whether the response was completed (code 5, code 2, or the host's own answer).
    bool ended() const;
    // Whether headers went out already.
    bool headers_sent() const;
    // Detaches the front end: later module calls write nowhere (timeouts, closed clients).
    void Abandon();
    // A consistent copy of the variables (a hook may be changing them).
    Variables CopyVariables() const;
    // Current value of one variable, empty when unknown.
    std::string Variable(std::string_view name) const;
    // Sets a variable under the request's lock (front ends routing after the hooks).
    void SetVariable(std::string_view name, std::string_view value);

private:
    friend class Host;
    mutable std::mutex mu;
    std::shared_ptr<Exchange> exchange;
    bool sent_headers = false;
    bool finished = false;
    bool abandoned = false;
    bool body_started = false;  // ReadBody or body callback took over the body
    Plugin* current = nullptr;  // module now holding the block
    void* body_context = nullptr;
    bool body_callback_pending = false;
    std::vector<void*> allocations;
    std::shared_ptr<Request> self;  // keeps an unended request alive
    std::mutex body_mu;             // serialises body reads apart from responses

public:
    ~Request();
};

using RequestHandle = std::shared_ptr<Request>;

struct HostOptions {
    std::string server_software = "Korva/1.0";
    // Receives every KV_LOG message and the host's own messages.
    std::function<void(std::string_view)> log;
    // Observes every service call (tests): block, code, param, result.
    std::function<void(const korva_server*, int32_t, int32_t, int32_t)> observe;
};

class Host {
public:
    explicit Host(HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads a module library and checks its four entry points. Returns null and
    // fills *error when the library cannot be loaded or lacks an entry point.
    Plugin* Load(const std::string& name, const std::string& path, std::string* error);
    // Sets the current directory to `plugins_dir` and runs Korva_InitPlugin.
    bool Init(Plugin* plugin, const std::string& plugins_dir, const char* version = "1.0");
    // Korva_FreePlugin for every initialised module, in reverse load order,
    // then unloads the libraries. Called once at shutdown.
    void FreeAll();

    Plugin* Find(std::string_view name) const;
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

    // Requests.
    RequestHandle NewRequest(Listener* listener, Variables vars, std::unique_ptr<Exchange> exchange);
    // Runs every request hook in registration order; stops at the first that answers.
    Disposition RunRequestHooks(Request& request);
    // Korva_PluginProc, then body delivery if the module asked for it.
    int32_t Dispatch(Request& request, Plugin* plugin);
    // On a thread that must not wait: the module's KV_TRY_PROC procedure,
    // then body delivery. False when the module put the request off (or has
    // no such procedure): Dispatch it on a thread that may wait.
    bool TryDispatch(Request& request, Plugin* plugin);
    // The host answers the request itself (static files, errors): code 4/5 semantics.
    bool Respond(Request& request, const ResponseHead& head, std::string_view body);
    bool RespondError(Request& request, int status, std::string_view fragment);

    // Traffic hooks of `kind` (5 up, 6 down) for bytes moved on a listener.
    void Traffic(Listener* listener, int32_t kind, int32_t bytes);
    bool HasTrafficHooks() const { return !traffic_hooks_.empty(); }
    bool HasRequestHooks() const { return !request_hooks_.empty(); }

    void Log(std::string_view message) const;
    const HostOptions& options() const { return options_; }

    // The functions every block carries.
    static int32_t KVAPI ServiceFn(korva_server* s, int32_t code, int32_t param, void* data,
                                   uint32_t extra);
    static int32_t KVAPI GetVariableFn(korva_server* s, const char* name, void* buffer,
                                       uint32_t* size);
    static int32_t KVAPI ReadBodyFn(korva_server* s, void* buffer, uint32_t capacity,
                                    uint32_t* bytes_read);
    static int32_t KVAPI WriteBodyFn(korva_server* s, const void* data, uint32_t length);

private:
    int32_t Service(korva_server* s, int32_t code, int32_t param, void* data, uint32_t extra);
    void DeliverBody(Request& request);
    void FillBlock(korva_server* block, uintptr_t owner, uintptr_t tag, Listener* listener);
    // Marks the request complete and tells the front end; request.mu held.
    std::shared_ptr<Request> FinishLocked(Request& request, bool failed = false);
    friend struct Request;
    void KeepAbandoned(std::shared_ptr<Request> request);

    HostOptions options_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    // Hooks are registered only during initialisation, so serving threads read
    // these vectors without a lock.
    struct RequestHook {
        Plugin* plugin;
        KV_REQUEST_HOOK_FN fn;
    };
    struct TrafficHook {
        Plugin* plugin;
        int32_t kind;
        KV_TRAFFIC_HOOK_FN fn;
    };
    std::vector<RequestHook> request_hooks_;
    std::vector<TrafficHook> traffic_hooks_;
    bool freed_ = false;
    std::mutex abandoned_mu_;
    std::vector<std::shared_ptr<Request>> abandoned_;  // released after the modules
};

}  // namespace korva::host
