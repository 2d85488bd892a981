/*
 * Loads modules from shared libraries, starts each one with an init block, and then serves
 * requests through korva_server blocks whose callback table routes every module call back to the
 * right host. A front end builds a Request with NewRequest, runs RunRequestHooks, then Dispatch or
 * TryDispatch, which call the module and then feed any body it asked for through DeliverBody.
 * Modules answer through ServiceFn, GetVariableFn, ReadBodyFn and WriteBodyFn, which find their
 * Host, Plugin or Request from the block's owner word and tag. Each Request's mu guards its
 * variables, finished and sent_headers flags and exchange, while body_mu serialises body reads;
 * abandoned requests stay in the host's list until they end or FreeAll runs. Modules must be
 * loaded and initialised before requests arrive, and FreeAll frees them in reverse load order
 * before the kept requests are released.
 */
#include "host/core/host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

namespace korva::host {
namespace {

// What a block is, kept in its second reserved word. A block a module builds
// itself in zeroed memory (the listener-only block) reads as kListenerOnly.
enum BlockTag : uintptr_t {
    kListenerOnly = 0,
    // The owner word reserved0 means something different per tag: a Plugin for init blocks, a
    // Request for request blocks, and the Host itself for traffic blocks; ServiceFn reads it by
    // this tag.
    kInitBlock = 1,
    kRequestBlock = 2,
    kTrafficBlock = 3,
};

// Token variable whose address the initialisation form of code 10 hands out.
// Linux has no access tokens, so it stays 0 for the process's lifetime.
uintptr_t g_impersonation_token = 0;

// The host that answers blocks carrying no owner (listener-only blocks).
std::atomic<Host*> g_host{nullptr};

// Folds only ASCII A-Z, so bytes at or above 0x80 must match exactly; strings of different lengths
// fail before any byte is compared.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Strips spaces and tabs at both ends, and a carriage return only at the end: "  Status \r"
// becomes "Status".
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Each lead byte gives its trail count; a stray continuation byte or a byte from 0xF8 up gets 4
// and fails. The size check keeps the trail loop inside the string: a lone "\xC3" at the end has 0
// bytes left for its 1 trail byte and fails. The empty string passes.
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t trail = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                          : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (trail == 4 || s.size() - i - 1 < trail) return false;
        for (std::size_t k = 1; k <= trail; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += trail + 1;
    }
    return true;
}

// Only <, > and & are replaced; quotes pass through, which is enough for text placed in element
// content as ErrorPage does.
std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c;
        }
    }
    return out;
}

// The module's data argument points to a text pointer rather than being the text; a null argument
// yields null so callers can refuse it.
const char* TextArgument(void* data) {
    return data ? *static_cast<const char* const*>(data) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- Variables

void Variables::Set(std::string_view name, std::string_view value) {
    // Names compare case-sensitively; the first match is overwritten in place, otherwise the pair
    // is appended, so insertion order is kept.
    for (auto& item : items_) {
        if (item.first == name) {
            item.second.assign(value);
            return;
        }
    }
    items_.emplace_back(std::string(name), std::string(value));
}

// Returns the first entry with this name, or null when there is none.
const std::string* Variables::Find(std::string_view name) const {
    for (const auto& item : items_)
        if (item.first == name) return &item.second;
    return nullptr;
}

// Removes every entry with this name; a missing name changes nothing.
void Variables::Erase(std::string_view name) {
    std::erase_if(items_, [&](const auto& item) { return item.first == name; });
}

// ---------------------------------------------------------------- responses

std::string_view ReasonPhrase(int status) {
    // Unlisted codes fall back by range: 599 and anything from 500 up (600 to 999 too) give
    // "Server Error", 450 gives "Client Error", and unlisted 1xx to 3xx codes give "Unknown".
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unknown";
    }
}

// Splits on LF, drops one trailing CR per line and stops at the first blank line, so any body
// after it is ignored. Example: "Status: 404 Nope\r\nX: y\r\n\r\nbody" yields status 404, reason
// "Nope" and one header X: y. It returns false only for a malformed leading Status line; lines
// without a usable colon are skipped.
bool ParseHeaderBlock(std::string_view block, ResponseHead* head) {
    *head = ResponseHead{};
    bool first = true;
    while (!block.empty()) {
        std::size_t eol = block.find('\n');
        std::string_view line = block.substr(0, eol);
        // A last line without a newline empties the block, so the loop ends after handling it.
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the blank line that ends a header block
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            // Any line, even a skipped one, clears first, so Status counts only on the very first
            // line.
            first = false;
            continue;  // not a header line; nothing sensible to forward
        }
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Status")) {
            // Only a leading Status line sets the status; later ones (a CGI
            // application's own, relayed) are not headers either.
            if (first) {
                // The value must be exactly three characters or three followed by a space: "404"
                // and "404 Nope" pass, "40" and "404x" fail.
                if (value.size() < 3 || (value.size() > 3 && value[3] != ' ')) return false;
                int code = 0;
                for (int i = 0; i < 3; ++i) {
                    if (value[i] < '0' || value[i] > '9') return false;
                    code = code * 10 + (value[i] - '0');
                }
                // Three digits with a leading zero, such as "099", fall below 100 and are refused.
                if (code < 100 || code > 999) return false;
                head->status = code;
                // A missing or blank reason takes the standard phrase: "Status: 200" gives reason
                // "OK".
                std::string_view reason = value.size() > 4 ? Trim(value.substr(4)) : std::string_view{};
                head->reason = reason.empty() ? std::string(ReasonPhrase(code)) : std::string(reason);
            }
            first = false;
            continue;
        }
        first = false;
        // Names and values are kept trimmed and in order; repeated names are all kept.
        head->headers.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

std::string ErrorPage(int status, std::string_view fragment, std::string_view software) {
    // A title like "404 Not Found" serves both as the page title and its heading.
    std::string title = std::to_string(status) + " " + std::string(ReasonPhrase(status));
    std::string page;
    page.reserve(256 + fragment.size());
    page += "<!DOCTYPE html>\n<html><head><title>";
    page += title;
    page += "</title></head>\n<body>\n<h1>";
    page += title;
    page += "</h1>\n<ul>";
    page += fragment;  // modules hand in HTML list items on purpose
    page += "</ul>\n<hr>\n<address>";
    // The software text is escaped, unlike the fragment, since it comes from configuration rather
    // than a module's HTML.
    page += HtmlEscape(software);
    page += "</address>\n</body></html>\n";
    return page;
}

// ---------------------------------------------------------------- Request

bool Request::ended() const {
    // Read under mu, since a module thread may end the request while the front end asks.
    std::lock_guard lock(mu);
    return finished;
}

bool Request::headers_sent() const {
    std::lock_guard lock(mu);
    return sent_headers;
}

// Locks body_mu before mu, the same order DeliverBody and ReadBodyFn use, and mu before the host's
// abandoned_mu_, the same order as FinishLocked, so none of these can deadlock on each other. With
// the exchange gone, later module calls find no front end and fail or do nothing.
void Request::Abandon() {
    // Waiting for a running body read first means that once this returns the
    // core never calls into the front end's exchange again.
    std::lock_guard body_lock(body_mu);
    std::lock_guard lock(mu);
    abandoned = true;
    exchange.reset();
    // The host holds an unended request from now on, and lets it go after the
    // modules are freed; a reference kept here as well would never be dropped.
    if (host && self) host->KeepAbandoned(std::move(self));
}

Variables Request::CopyVariables() const {
    // Returns a copy so the caller can read it after the lock is released.
    std::lock_guard lock(mu);
    return vars;
}

std::string Request::Variable(std::string_view name) const {
    std::lock_guard lock(mu);
    const std::string* v = vars.Find(name);
    // A missing variable and an empty one both read as the empty string.
    return v ? *v : std::string();
}

void Request::SetVariable(std::string_view name, std::string_view value) {
    std::lock_guard lock(mu);
    vars.Set(name, value);
}

Request::~Request() {
    // Frees what modules got through KV_ALLOC and did not hand back through KV_FREE.
    for (void* p : allocations) std::free(p);
}

// ---------------------------------------------------------------- Plugin

void Plugin::GetInfo(std::string* name, std::string* version, std::string* author,
                     std::string* description) const {
    // Slots start null so any text the module leaves unset, or every text when it has no info
    // entry point, comes out as an empty string; null output pointers are skipped.
    char* texts[4] = {nullptr, nullptr, nullptr, nullptr};
    if (get_info_) get_info_(&texts[0], &texts[1], &texts[2], &texts[3]);
    std::string* out[4] = {name, version, author, description};
    for (int i = 0; i < 4; ++i)
        if (out[i]) out[i]->assign(texts[i] ? texts[i] : "");
}

// ---------------------------------------------------------------- Host

Host::Host(HostOptions options) : options_(std::move(options)) {
    // The most recently constructed host answers listener-only blocks.
    g_host.store(this);
}

Host::~Host() {
    FreeAll();
    Host* self = this;
    // Clears g_host only if it still names this host, so destroying an older host leaves a newer
    // one registered.
    g_host.compare_exchange_strong(self, nullptr);
}

void Host::Log(std::string_view message) const {
    if (options_.log) options_.log(message);
}

// Zeroing first leaves every reserved word not set here at 0; the four function pointers are
// static trampolines that recover the host from reserved0 and reserved2.
void Host::FillBlock(korva_server* block, uintptr_t owner, uintptr_t tag, Listener* listener) {
    std::memset(block, 0, sizeof *block);
    block->reserved0 = owner;
    block->listener = reinterpret_cast<uintptr_t>(listener);
    block->reserved2 = tag;
    block->Service = &Host::ServiceFn;
    block->GetVariable = &Host::GetVariableFn;
    block->ReadBody = &Host::ReadBodyFn;
    block->WriteBody = &Host::WriteBodyFn;
}

// On any failure the plugin is not added and the unique_ptr destroys it; on success the returned
// pointer stays valid until FreeAll clears plugins_, since only the unique_ptr moves.
Plugin* Host::Load(const std::string& name, const std::string& path, std::string* error) {
    auto plugin = std::make_unique<Plugin>();
    plugin->host_ = this;
    plugin->name_ = name;
    plugin->path_ = path;
    if (!plugin->library_.Open(path)) {
        if (error) *error = plugin->library_.error();
        return nullptr;
    }
    auto& lib = plugin->library_;
    plugin->get_info_ = lib.Function<KORVA_GET_PLUGIN_INFO_FN>("Korva_GetPluginInfo");
    plugin->init_ = lib.Function<KORVA_INIT_PLUGIN_FN>("Korva_InitPlugin");
    plugin->proc_ = lib.Function<KORVA_PLUGIN_PROC_FN>("Korva_PluginProc");
    plugin->free_ = lib.Function<KORVA_FREE_PLUGIN_FN>("Korva_FreePlugin");
    // Reports the first missing entry point in this order, even when several are absent.
    const char* missing = !plugin->get_info_ ? "Korva_GetPluginInfo"
                          : !plugin->init_   ? "Korva_InitPlugin"
                          : !plugin->proc_   ? "Korva_PluginProc"
                          : !plugin->free_   ? "Korva_FreePlugin"
                                             : nullptr;
    if (missing) {
        if (error) *error = path + ": missing entry point " + missing;
        return nullptr;
    }
    plugins_.push_back(std::move(plugin));
    return plugins_.back().get();
}

bool Host::Init(Plugin* plugin, const std::string& plugins_dir, const char* version) {
    // A plugin is initialised at most once; a null or already initialised plugin is refused.
    if (!plugin || plugin->initialised_) return false;
    if (!plugins_dir.empty()) {
        std::error_code ec;
        // Changes the working directory of the whole process, not just this module; a failure is
        // only logged and initialisation goes on.
        std::filesystem::current_path(plugins_dir, ec);
        if (ec) Log("cannot enter " + plugins_dir + ": " + ec.message());
    }
    FillBlock(&plugin->init_block_, reinterpret_cast<uintptr_t>(plugin), kInitBlock, nullptr);
    // initialising_ is true only while init_ runs, and that window is the only time
    // KV_REGISTER_HOOK and KV_TRY_PROC are accepted.
    plugin->initialising_ = true;
    kv_bool ok = plugin->init_(version, &plugin->init_block_);
    plugin->initialising_ = false;
    plugin->initialised_ = ok != 0;
    if (!plugin->initialised_) {
        // A module that failed to start must not be called on any event.
        std::erase_if(request_hooks_, [&](const RequestHook& h) { return h.plugin == plugin; });
        std::erase_if(traffic_hooks_, [&](const TrafficHook& h) { return h.plugin == plugin; });
        plugin->body_callback_ = nullptr;
    }
    return plugin->initialised_;
}

void Host::FreeAll() {
    // freed_ makes this run once, whether called directly or from the destructor.
    if (freed_) return;
    freed_ = true;
    // Hooks are cleared first so no event can reach a module while modules are being freed.
    request_hooks_.clear();
    traffic_hooks_.clear();
    // Modules are freed in reverse load order, and only those whose init succeeded.
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it)
        if ((*it)->initialised_) {
            (*it)->free_();
            (*it)->initialised_ = false;
        }
    {
        // Requests a module never ended hold memory and possibly its context;
        // release them only now that no module can touch them any more.
        std::lock_guard lock(abandoned_mu_);
        abandoned_.clear();
    }
    // Plugins are dropped last, after the abandoned requests that might refer to them.
    plugins_.clear();
}

void Host::KeepAbandoned(std::shared_ptr<Request> request) {
    // A null request is ignored.
    if (!request) return;
    std::lock_guard lock(abandoned_mu_);
    abandoned_.push_back(std::move(request));
}

Plugin* Host::Find(std::string_view name) const {
    // Names compare case-insensitively; with duplicate names the first loaded wins.
    for (const auto& p : plugins_)
        if (EqualsNoCase(p->name_, name)) return p.get();
    return nullptr;
}

RequestHandle Host::NewRequest(Listener* listener, Variables vars,
                               std::unique_ptr<Exchange> exchange) {
    auto request = std::make_shared<Request>();
    request->host = this;
    request->listener = listener;
    request->vars = std::move(vars);
    request->exchange = std::move(exchange);
    // The request holds a reference to itself, dropped by FinishLocked, so it outlives the front
    // end's handle until a module ends it.
    request->self = request;
    FillBlock(&request->block, reinterpret_cast<uintptr_t>(request.get()), kRequestBlock, listener);
    return request;
}

// Hooks run in registration order with current set to each hook's plugin, so a body callback armed
// inside a hook uses that plugin's callback. A zero return stops the chain as answered; nonzero
// passes to the next hook.
Disposition Host::RunRequestHooks(Request& request) {
    for (const auto& hook : request_hooks_) {
        {
            std::lock_guard lock(request.mu);
            if (request.finished) return Disposition::kAnsweredByHook;
            request.current = hook.plugin;
        }
        if (hook.fn(&request.block, KV_HOOK_REQUEST) == 0) {
            // The hook says it answered. If it did not, answering here keeps
            // the client from waiting for a response nobody will send.
            if (!request.ended()) RespondError(request, 500, "");
            return Disposition::kAnsweredByHook;
        }
    }
    // A hook may end the request yet return nonzero, so the final state is checked here.
    return request.ended() ? Disposition::kAnsweredByHook : Disposition::kContinue;
}

int32_t Host::Dispatch(Request& request, Plugin* plugin) {
    // A missing or uninitialised module still gets the client a 500, and the call reports 0.
    if (!plugin || !plugin->initialised_) {
        RespondError(request, 500, "");
        return 0;
    }
    {
        std::lock_guard lock(request.mu);
        request.current = plugin;
    }
    int32_t result = plugin->proc_(&request.block);
    // Runs after proc_ returns, so a body callback armed during proc_ is fed on this thread before
    // Dispatch returns.
    DeliverBody(request);
    return result;
}

bool Host::TryDispatch(Request& request, Plugin* plugin) {
    // False means nothing ran or the module chose KV_TRY_LATER; no body is delivered then, and the
    // caller may try again.
    if (!plugin || !plugin->can_try()) return false;
    {
        std::lock_guard lock(request.mu);
        request.current = plugin;
    }
    if (plugin->try_proc_(&request.block) == KV_TRY_LATER) return false;
    DeliverBody(request);
    return true;
}

void Host::DeliverBody(Request& request) {
    KV_BODY_CALLBACK_FN callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(request.mu);
        // The pending flag is consumed here, so each armed callback is fed at most once.
        if (!request.body_callback_pending) return;
        request.body_callback_pending = false;
        callback = request.current ? request.current->body_callback_ : nullptr;
        context = request.body_context;
    }
    if (!callback) return;
    uint64_t expected = 0;
    {
        std::lock_guard lock(request.mu);
        // Usually so for a request without a body: spare the buffer.
        if (request.finished || !request.exchange) return;
        // strtoull reads leading digits only; a missing or non-numeric CONTENT_LENGTH gives 0.
        if (const std::string* length = request.vars.Find("CONTENT_LENGTH"))
            expected = std::strtoull(length->c_str(), nullptr, 10);
    }
    uint64_t delivered = 0;
    // Sized by the body, so that a request with none (most) costs no large block.
    const std::size_t size = static_cast<std::size_t>(std::clamp<uint64_t>(expected, 1024, 64 * 1024));
    std::unique_ptr<char[]> block(new char[size]);
    const std::span<char> buffer(block.get(), size);
    for (;;) {
        uint32_t n = 0;
        {
            // body_mu is held only around the read, so the callback below runs without any request
            // lock and may call back into the host.
            std::lock_guard body_lock(request.body_mu);
            std::shared_ptr<Exchange> exchange;
            {
                std::lock_guard lock(request.mu);
                if (request.finished || !request.exchange) return;
                exchange = request.exchange;
            }
            n = exchange->ReadBody(buffer.data(), static_cast<uint32_t>(buffer.size()));
        }
        if (n == 0) {
            // The body ended before its announced length (the client went
            // away): one empty portion tells the module, which otherwise
            // waits for bytes that never come.
            if (delivered < expected && !request.ended()) callback(nullptr, buffer.data(), 0, context);
            return;
        }
        delivered += n;
        callback(nullptr, buffer.data(), n, context);
    }
}

bool Host::Respond(Request& request, const ResponseHead& head, std::string_view body) {
    // Declared before the lock so it is destroyed after the lock is released; destroying the
    // Request while its own mu is held would destroy a locked mutex.
    std::shared_ptr<Request> keep;  // outlives the lock: it may hold the last reference
    std::lock_guard lock(request.mu);
    // A response goes out at most once: an ended request or one with headers already out is
    // refused.
    if (request.finished || request.sent_headers) return false;
    // Marked before sending, so a failed send still counts as sent.
    request.sent_headers = true;
    bool ok = true;
    // Without an exchange the request still ends and the call reports success.
    if (request.exchange) {
        ok = request.exchange->SendHead(head);
        if (ok && !body.empty()) ok = request.exchange->SendBody(body.data(), body.size());
    }
    keep = FinishLocked(request);
    return ok;
}

bool Host::RespondError(Request& request, int status, std::string_view fragment) {
    // A status outside 100 to 999, such as 42, becomes 500.
    if (status < 100 || status > 999) status = 500;
    ResponseHead head;
    head.status = status;
    head.reason = std::string(ReasonPhrase(status));
    // The charset follows the fragment's bytes: valid UTF-8 is labelled utf-8, anything else gbk.
    head.headers.emplace_back("Content-Type", IsValidUtf8(fragment) ? "text/html; charset=utf-8"
                                                                    : "text/html; charset=gbk");
    std::string page = ErrorPage(status, fragment, options_.server_software);
    head.headers.emplace_back("Content-Length", std::to_string(page.size()));
    return Respond(request, head, page);
}

// The caller holds request.mu. A failed end aborts the exchange, any other finishes it. The
// returned reference is the one to drop after unlocking: for an abandoned request Abandon moved
// self into abandoned_, so self is empty and the list entry is what keeps it.
std::shared_ptr<Request> Host::FinishLocked(Request& request, bool failed) {
    request.finished = true;
    if (request.exchange) {
        if (failed) {
            request.exchange->Abort();
        } else {
            request.exchange->Finish();
        }
    }
    // The module is done with the block; the front end's handle keeps the
    // request until it lets go. The caller drops this reference only after
    // unlocking, since it may be the last one.
    if (request.abandoned) {
        // Kept since its front end left: ended now, so it need not wait for
        // the shutdown (clients that leave must not add up to memory).
        std::lock_guard lock(abandoned_mu_);
        auto it = std::find_if(abandoned_.begin(), abandoned_.end(),
                               [&](const std::shared_ptr<Request>& r) { return r.get() == &request; });
        if (it != abandoned_.end()) {
            std::shared_ptr<Request> kept = std::move(*it);
            abandoned_.erase(it);
            return kept;
        }
    }
    return std::move(request.self);
}

void Host::Traffic(Listener* listener, int32_t kind, int32_t bytes) {
    // With no traffic hooks no block is built.
    if (traffic_hooks_.empty()) return;
    korva_server block;
    // The block lives on the stack for the hook calls only; its owner word is the host itself.
    FillBlock(&block, reinterpret_cast<uintptr_t>(this), kTrafficBlock, listener);
    for (const auto& hook : traffic_hooks_)
        if (hook.kind == kind) hook.fn(&block, kind, 0, bytes);
}

// ---------------------------------------------------------------- host functions

namespace {

// A variable for block s: the request's own (the caller holds its lock), else
// what the listener answers for it. Null when neither knows it.
const std::string* FindVariable(const korva_server* s, const Request* request, std::string_view key) {
    // The request's own variables come first; "ENV:PATH" looks up PATH in the request's
    // environment only when no variable is literally named "ENV:PATH".
    if (request) {
        if (const std::string* v = request->vars.Find(key)) return v;
        if (key.starts_with("ENV:")) return request->environment.Find(key.substr(4));
    }
    // Listener-only blocks, and request blocks whose front end left these
    // out, answer from the listener alone.
    if (auto* listener = reinterpret_cast<const Listener*>(s->listener)) {
        if (key == "SERVER_ADDR" || key == "LOCAL_ADDR") return &listener->address;
        if (key == "SERVER_PORT" || key == "LOCAL_PORT") return &listener->port;
    }
    return nullptr;
}

}  // namespace

int32_t KVAPI Host::ServiceFn(korva_server* s, int32_t code, int32_t param, void* data,
                              uint32_t extra) {
    // Every service call on a null block fails with 0.
    if (!s) return 0;
    Host* host = nullptr;
    // Any tag other than init, request or traffic, including the zeroed listener-only block, is
    // answered by g_host.
    switch (s->reserved2) {
        case kInitBlock: host = reinterpret_cast<Plugin*>(s->reserved0)->host_; break;
        case kRequestBlock: host = reinterpret_cast<Request*>(s->reserved0)->host; break;
        case kTrafficBlock: host = reinterpret_cast<Host*>(s->reserved0); break;
        default: host = g_host.load(); break;
    }
    if (!host) return 0;
    int32_t result = host->Service(s, code, param, data, extra);
    // The observer sees each call's code, parameter and result after it completes.
    if (host->options_.observe) host->options_.observe(s, code, param, result);
    return result;
}

int32_t Host::Service(korva_server* s, int32_t code, int32_t param, void* data, uint32_t extra) {
    // Each block type yields at most one of these; traffic and listener-only blocks yield neither,
    // so only codes that need no plugin or request, such as KV_LOG and KV_CONNECTION_COUNT,
    // succeed on them.
    Plugin* plugin = s->reserved2 == kInitBlock ? reinterpret_cast<Plugin*>(s->reserved0) : nullptr;
    Request* request = s->reserved2 == kRequestBlock ? reinterpret_cast<Request*>(s->reserved0) : nullptr;

    switch (code) {
        case KV_REGISTER_HOOK: {
            // Hooks can be registered only from an init block while init_ runs; data points to the
            // function pointer.
            if (!plugin || !plugin->initialising_ || !data) return 0;
            void* fn = *static_cast<void**>(data);
            if (!fn) return 0;
            if (param == KV_HOOK_REQUEST) {
                request_hooks_.push_back({plugin, reinterpret_cast<KV_REQUEST_HOOK_FN>(fn)});
            } else if (param == KV_HOOK_TRAFFIC_UP || param == KV_HOOK_TRAFFIC_DOWN) {
                traffic_hooks_.push_back({plugin, param, reinterpret_cast<KV_TRAFFIC_HOOK_FN>(fn)});
            } else {
                return 0;
            }
            return 1;
        }
        case KV_LOG: {
            // The text pointer is read through data; a null text is refused.
            const char* text = TextArgument(data);
            if (!text) return 0;
            Log(text);
            return 1;
        }
        case KV_SEND_ERROR: {
            // The status comes in param; out-of-range values become 500 inside RespondError.
            if (!request) return 0;
            const char* fragment = TextArgument(data);
            {
                std::lock_guard lock(request->mu);
                // Checked before the page is built, so a late call costs nothing; Respond checks
                // again under its own lock.
                if (request->finished || request->sent_headers) return 0;
            }
            return RespondError(*request, param, fragment ? fragment : "") ? 1 : 0;
        }
        case KV_SEND_HEADERS: {
            if (!request) return 0;
            const char* text = TextArgument(data);
            if (!text) return 0;
            // extra gives the text's length; 0 means it is NUL-terminated.
            std::string_view block = extra ? std::string_view(text, extra) : std::string_view(text);
            ResponseHead head;
            // The block is parsed before locking, so a malformed Status line changes nothing.
            if (!ParseHeaderBlock(block, &head)) return 0;
            std::lock_guard lock(request->mu);
            if (request->finished || request->sent_headers) return 0;
            // Sending headers does not end the request; KV_END_REQUEST or body writes follow.
            request->sent_headers = true;
            // With no exchange, the call reports 1 unless the front end abandoned the request.
            if (!request->exchange) return request->abandoned ? 0 : 1;
            return request->exchange->SendHead(head) ? 1 : 0;
        }
        case KV_END_REQUEST: {
            if (!request) return 0;
            // A failed end first tries a 500 response, which succeeds only while no header has
            // gone out; otherwise the connection is aborted below.
            if (param == KV_END_FAILED) {
                {
                    std::lock_guard lock(request->mu);
                    if (request->finished) return 0;
                }
                // Nothing went out yet: the client can still get a proper error.
                if (RespondError(*request, 500, "")) return 1;
            }
            std::shared_ptr<Request> keep;  // outlives the lock
            std::lock_guard lock(request->mu);
            // Ending twice is refused with 0.
            if (request->finished) return 0;
            if (param == KV_END_FAILED) {
                keep = FinishLocked(*request, true);
                return 1;
            }
            if (!request->sent_headers && request->exchange) {
                // Ending without a header still owes the client a response.
                ResponseHead head;
                head.headers.emplace_back("Content-Length", "0");
                request->exchange->SendHead(head);
                request->sent_headers = true;
            }
            keep = FinishLocked(*request);
            return 1;
        }
        case KV_CONNECTION_COUNT: {
            // Works on any block that names a listener, including listener-only blocks.
            auto* listener = reinterpret_cast<Listener*>(s->listener);
            if (!listener || !data) return 0;
            *static_cast<int32_t*>(data) = listener->connections.load();
            return 1;
        }
        case KV_ALLOC: {
            if (!request || !data) return 0;
            // Memory is zeroed, and a size of 0 allocates 1 byte so each success yields its own
            // pointer; data receives null when allocation fails.
            void* p = std::calloc(1, extra ? extra : 1);
            *static_cast<void**>(data) = p;
            if (!p) return 0;
            std::lock_guard lock(request->mu);
            // Recorded so the Request destructor frees it if the module never does.
            request->allocations.push_back(p);
            return 1;
        }
        case KV_FREE: {
            if (!request || !data) return 0;
            // data points to the pointer to free.
            void* p = *static_cast<void**>(data);
            std::lock_guard lock(request->mu);
            auto it = std::find(request->allocations.begin(), request->allocations.end(), p);
            // Only pointers this request's KV_ALLOC handed out are freed; an unknown pointer or a
            // second free of the same one returns 0 and frees nothing.
            if (!p || it == request->allocations.end()) return 0;
            request->allocations.erase(it);
            std::free(p);
            return 1;
        }
        case KV_BODY_CALLBACK: {
            if (!data) return 0;
            // On an init block data points to the module's callback function; on a request block
            // it points to the context value the callback will receive.
            if (plugin) {
                void* fn = *static_cast<void**>(data);
                if (!fn) return 0;
                plugin->body_callback_ = reinterpret_cast<KV_BODY_CALLBACK_FN>(fn);
                return 1;
            }
            if (!request) return 0;
            std::lock_guard lock(request->mu);
            // Armed once per request, and refused when reading has started or the current module
            // registered no callback.
            if (request->finished || request->body_started || !request->current ||
                !request->current->body_callback_)
                return 0;
            request->body_started = true;
            request->body_callback_pending = true;
            request->body_context = *static_cast<void**>(data);
            return 1;
        }
        case KV_TRY_PROC: {
            // Only accepted while init_ runs; data points to the proc pointer, and a null pointer
            // stores null and reports 0.
            if (!plugin || !plugin->initialising_ || !data) return 0;
            plugin->try_proc_ = *static_cast<KORVA_PLUGIN_PROC_FN*>(data);
            return plugin->try_proc_ ? 1 : 0;
        }
        case KV_GET_VARIABLES: {
            // extra must be at least the size of kv_variables.
            if (!request || !data || extra < sizeof(kv_variables)) return 0;
            const kv_variables batch = *static_cast<const kv_variables*>(data);
            if (!batch.found || (batch.count && !batch.names)) return 0;
            // One lock for the lot: a module that builds an environment asks
            // for a score of these per request.
            std::lock_guard lock(request->mu);
            // The found callback runs with the request's lock held, so it must not call host
            // functions that lock this same request; found is called once per known name with its
            // index, and unknown or null names are skipped.
            for (uint32_t i = 0; i < batch.count; ++i) {
                if (!batch.names[i]) continue;
                const std::string* value = FindVariable(s, request, batch.names[i]);
                if (value && value->size() <= UINT32_MAX)
                    batch.found(batch.context, i, value->data(), static_cast<uint32_t>(value->size()));
            }
            return 1;
        }
        case KV_WAIT_READABLE: {
            if (!request || !data || extra < sizeof(kv_wait)) return 0;
            const kv_wait wait = *static_cast<const kv_wait*>(data);
            if (!wait.ready) return 0;
            std::shared_ptr<Exchange> exchange;
            {
                // The exchange is copied under the lock and waited on after it, so a long wait
                // does not block other calls on this request.
                std::lock_guard lock(request->mu);
                if (request->finished) return 0;
                exchange = request->exchange;
            }
            return exchange && exchange->WaitReadable(wait, s) ? 1 : 0;
        }
        case KV_SAME_SITE: {
            if (!request) return 0;
            const char* text = TextArgument(data);
            if (!text) return 0;
            std::shared_ptr<Exchange> exchange;
            {
                std::lock_guard lock(request->mu);
                // Copied under the lock so the check runs unlocked; without an exchange the answer
                // is 0.
                exchange = request->exchange;
            }
            return exchange && exchange->SameSite(text) ? 1 : 0;
        }
        case KV_GET_ENVIRONMENT: {
            if (!request || !data || extra < sizeof(kv_environment)) return 0;
            const kv_environment env = *static_cast<const kv_environment*>(data);
            if (!env.found) return 0;
            // As with KV_GET_VARIABLES, the callback runs under the request's lock; entries too
            // long for 32-bit lengths are skipped.
            std::lock_guard lock(request->mu);
            for (const auto& [name, value] : request->environment.items()) {
                if (name.size() > UINT32_MAX || value.size() > UINT32_MAX) continue;
                env.found(env.context, name.data(), static_cast<uint32_t>(name.size()), value.data(),
                          static_cast<uint32_t>(value.size()));
            }
            return 1;
        }
        case KV_IMPERSONATION_TOKEN: {
            if (!data) return 0;
            // An init block receives the token's address and 0; a request block receives the value
            // 0 and 1.
            if (plugin) {
                *static_cast<uintptr_t**>(data) = &g_impersonation_token;
                return 0;  // impersonation is never in force on this platform
            }
            if (!request) return 0;
            *static_cast<uintptr_t*>(data) = 0;
            return 1;
        }
        case KV_SET_REQUEST_VALUE: {
            if (!request) return 0;
            const char* text = TextArgument(data);
            if (!text) return 0;
            std::lock_guard lock(request->mu);
            // Every form of this value is applied under mu, so readers never see a half-updated
            // set of variables.
            switch (param) {
                // Both names get the same path.
                case KV_VALUE_PHYSICAL_PATH:
                    request->vars.Set("PATH_TRANSLATED", text);
                    request->vars.Set("SCRIPT_FILENAME", text);
                    return 1;
                case KV_VALUE_QUERY_STRING: {
                    // Example: REQUEST_URI "/a?x=1" with text "y=2" becomes "/a?y=2"; empty text
                    // gives "/a"; with no REQUEST_URI at all it becomes "?y=2".
                    request->vars.Set("QUERY_STRING", text);
                    const std::string* uri = request->vars.Find("REQUEST_URI");
                    std::string path = uri ? uri->substr(0, uri->find('?')) : std::string();
                    request->vars.Set("REQUEST_URI", *text ? path + "?" + text : path);
                    return 1;
                }
                case KV_VALUE_REQUEST_URI: {
                    // The value is the path; REQUEST_URI goes on carrying the query.
                    std::string_view path(text);
                    // Example: text "/b?z" with QUERY_STRING "y=2" gives REQUEST_URI "/b?y=2" and
                    // URL and SCRIPT_NAME "/b".
                    path = path.substr(0, path.find('?'));
                    const std::string* query = request->vars.Find("QUERY_STRING");
                    request->vars.Set("REQUEST_URI", query && !query->empty() ? std::string(path) + "?" + *query
                                                                                : std::string(path));
                    request->vars.Set("URL", path);
                    request->vars.Set("SCRIPT_NAME", path);
                    return 1;
                }
                case KV_VALUE_ENVIRONMENT: {
                    // "A=1" sets A to 1, "A=" sets it empty, "A" erases it, and "=1" is refused.
                    std::string_view pair(text);
                    const std::size_t eq = pair.find('=');
                    const std::string_view name = pair.substr(0, eq);
                    // A name that an application's environment cannot carry is refused.
                    if (name.empty()) return 0;
                    if (eq == std::string_view::npos) {
                        request->environment.Erase(name);
                    } else {
                        request->environment.Set(name, pair.substr(eq + 1));
                    }
                    return 1;
                }
                default:
                    return 0;
            }
        }
        default:
            return 0;
    }
}

int32_t KVAPI Host::GetVariableFn(korva_server* s, const char* name, void* buffer,
                                  uint32_t* size) {
    // size is in and out: the buffer's capacity going in, the bytes needed including the NUL
    // coming out.
    if (!size) return 0;
    char* out = static_cast<char*>(buffer);
    auto empty = [&] {
        if (out && *size >= 1) out[0] = '\0';
    };
    if (!s || !name) {
        empty();
        return 0;
    }
    Request* request = s->reserved2 == kRequestBlock ? reinterpret_cast<Request*>(s->reserved0) : nullptr;
    std::unique_lock<std::mutex> lock;
    // Only request blocks are locked; listener values are read without a lock.
    if (request) lock = std::unique_lock(request->mu);
    const std::string* value = FindVariable(s, request, name);
    // An unknown variable returns 0, leaves *size untouched and empties a buffer that has room.
    if (!value) {
        empty();
        return 0;
    }
    uint64_t needed = static_cast<uint64_t>(value->size()) + 1;
    if (needed > UINT32_MAX) {
        empty();
        return 0;
    }
    // Example: for a value "80", 3 bytes are needed; with *size 2 the call returns 0 and sets
    // *size to 3, so the module can call again with room. A null buffer acts as a size query.
    if (!out || *size < needed) {
        empty();
        *size = static_cast<uint32_t>(needed);
        return 0;
    }
    std::memcpy(out, value->c_str(), needed);
    *size = static_cast<uint32_t>(needed);
    return 1;
}

int32_t KVAPI Host::ReadBodyFn(korva_server* s, void* buffer, uint32_t capacity,
                               uint32_t* bytes_read) {
    // Only request blocks can read a body; every other block is refused.
    if (!s || s->reserved2 != kRequestBlock || !bytes_read) return 0;
    *bytes_read = 0;
    if (!buffer && capacity) return 0;
    auto* request = reinterpret_cast<Request*>(s->reserved0);
    std::lock_guard body_lock(request->body_mu);
    std::shared_ptr<Exchange> exchange;
    {
        std::lock_guard lock(request->mu);
        // Once a callback is armed for the body, direct reads are refused.
        if (request->body_callback_pending) return 0;  // the callback owns the body
        // Marks the body as started, after which KV_BODY_CALLBACK is refused for this request.
        request->body_started = true;
        exchange = request->exchange;
        // Without an exchange an abandoned request reports 0, any other reports 1 with no bytes.
        if (!exchange) return request->abandoned ? 0 : 1;
    }
    // A zero capacity succeeds without touching the exchange.
    if (capacity == 0) return 1;
    *bytes_read = exchange->ReadBody(buffer, capacity);
    return 1;
}

int32_t KVAPI Host::WriteBodyFn(korva_server* s, const void* data, uint32_t length) {
    if (!s || s->reserved2 != kRequestBlock) return 0;
    // A null pointer is accepted only with zero length.
    if (!data && length) return 0;
    auto* request = reinterpret_cast<Request*>(s->reserved0);
    std::lock_guard lock(request->mu);
    // Writes after the end, after abandonment or without an exchange fail with 0.
    if (request->finished || request->abandoned || !request->exchange) return 0;
    // Nothing to write commits no header: a module may ask this way, while it
    // waits, whether anyone still takes the response.
    if (length == 0) return 1;
    if (!request->sent_headers) {
        // A module that writes before its header gets a plain 200 header,
        // so the bytes still reach the client in a valid response.
        if (!request->exchange->SendHead(ResponseHead{})) return 0;
        request->sent_headers = true;
    }
    // The header is sent once before the first bytes; each later write sends body bytes only.
    return request->exchange->SendBody(data, length) ? 1 : 0;
}

}  // namespace korva::host
