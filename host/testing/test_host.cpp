/*
 * Runs modules inside an in-process host without sockets. Prepare turns a TestRequest into the
 * request's variables and a MemoryExchange, which writes the head, body and end that the module
 * sends into an ExchangeState shared with the caller. Send runs the hooks, dispatches, and waits
 * on that state's condition variable until Finish or Abort marks it finished. The host's log and
 * observe callbacks append to records under mu_, so modules may answer from their own threads
 * while tests read copies.
 */
#include "host/testing/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

namespace korva::testing {
namespace {

// Shared between the exchange (owned by the request) and the test waiting on it.
struct ExchangeState {
    std::mutex mu;
    std::condition_variable cv;
    Response response;
    std::string body_in;
    // Offset of the next body byte not yet handed out.
    std::size_t body_pos = 0;
    // Upper bound on each ReadBody piece, set by Prepare from TestRequest::body_chunk.
    std::size_t chunk = 65536;
    std::vector<std::string> same_site;
};

class MemoryExchange : public host::Exchange {
public:
    explicit MemoryExchange(std::shared_ptr<ExchangeState> state) : state_(std::move(state)) {}

    // Hands out min(left, capacity, chunk) bytes per call and 0 once the body is used up; a
    // 150-byte body with chunk 64 and capacity 1000 comes as 64, 64, 22, then 0.
    uint32_t ReadBody(void* buffer, uint32_t capacity) override {
        std::lock_guard lock(state_->mu);
        std::size_t left = state_->body_in.size() - state_->body_pos;
        std::size_t n = std::min<std::size_t>({left, capacity, state_->chunk});
        std::memcpy(buffer, state_->body_in.data() + state_->body_pos, n);
        state_->body_pos += n;
        return static_cast<uint32_t>(n);
    }
    bool SendHead(const host::ResponseHead& head) override {
        std::lock_guard lock(state_->mu);
        state_->response.status = head.status;
        state_->response.reason = head.reason;
        state_->response.headers = head.headers;
        return true;
    }
    bool SendBody(const void* data, std::size_t length) override {
        std::lock_guard lock(state_->mu);
        state_->response.body.append(static_cast<const char*>(data), length);
        // Only non-empty writes get a time, so tests can measure how the body was paced.
        if (length > 0) state_->response.body_writes.push_back(std::chrono::steady_clock::now());
        return true;
    }
    void Finish() override {
        std::lock_guard lock(state_->mu);
        state_->response.finished = true;
        // Wakes Send's wait and the client thread, both of which check `finished`.
        state_->cv.notify_all();
    }
    void Abort() override {
        std::lock_guard lock(state_->mu);
        state_->response.finished = true;
        // An abort also counts as finished, so waiters stop at once.
        state_->response.aborted = true;
        state_->cv.notify_all();
    }
    bool SameSite(std::string_view host) override {
        std::lock_guard lock(state_->mu);
        // Uses an exact, case-sensitive match against the request's list.
        return std::find(state_->same_site.begin(), state_->same_site.end(), host) != state_->same_site.end();
    }

private:
    std::shared_ptr<ExchangeState> state_;
};

}  // namespace

// Compares byte by byte through tolower on unsigned char, so only ASCII letters fold and high
// bytes stay well defined. The first match wins, and an absent header looks the same as an empty
// one.
std::string Response::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value;
    }
    return {};
}

TestHost::TestHost() {
    host::HostOptions options;
    options.server_software = "Korva/1.0";
    // Both callbacks lock mu_ because modules may log and call services from their own threads.
    // They capture `this`, and host_ is declared last so it is destroyed before the records it
    // writes to.
    options.log = [this](std::string_view message) {
        std::lock_guard lock(mu_);
        log_.emplace_back(message);
    };
    options.observe = [this](const korva_server* block, int32_t code, int32_t param,
                             int32_t result) {
        std::lock_guard lock(mu_);
        calls_.push_back({block, code, param, result});
    };
    host_ = std::make_unique<host::Host>(std::move(options));
}

// FreeAll runs while host_ and the records still exist, so each module's shutdown can still log.
TestHost::~TestHost() { Free(); }

void TestHost::Free() {
    if (host_) host_->FreeAll();
}

std::string TestHost::PluginPath(const std::string& module) {
    return std::string(KORVA_ROOT_OUT) + "/Plugins/" + module + ".so";
}

host::Plugin* TestHost::Load(const std::string& path, const std::string& plugins_dir,
                             bool expect_init) {
    std::string error;
    // The module name is the file's stem: /x/Plugins/korva_status.so is loaded as korva_status.
    std::string name = std::filesystem::path(path).stem().string();
    host::Plugin* plugin = host_->Load(name, path, &error);
    if (!plugin) {
        ADD_FAILURE() << "cannot load " << path << ": " << error;
        return nullptr;
    }
    std::string dir = plugins_dir.empty() ? std::filesystem::path(path).parent_path().string()
                                          : plugins_dir;
    bool ok = host_->Init(plugin, dir);
    // A mismatch fails the test and returns the plugin only if its initialisation succeeded; an
    // expected failure falls through and returns the plugin.
    if (ok != expect_init) {
        ADD_FAILURE() << "initialisation of " << path << (ok ? " succeeded" : " failed");
        return ok ? plugin : nullptr;
    }
    return plugin;
}

host::Listener* TestHost::listener(std::size_t index) {
    std::lock_guard lock(mu_);
    while (listeners_.size() <= index) {
        listeners_.emplace_back();
        listeners_.back().address = "127.0.0.1";
        listeners_.back().port = std::to_string(8080 + listeners_.size() - 1);
    }
    return &listeners_[index];
}

namespace {

host::RequestHandle Prepare(host::Host& host, const TestRequest& request, host::Listener* fallback,
                            const std::shared_ptr<ExchangeState>& state) {
    host::RequestInfo info = request.info;
    // Requests without a listener take the fallback, which Send and VariablesAfterHooks pass as
    // listener 0.
    if (!info.listener) info.listener = fallback;
    // A zero content length with a non-empty body takes the body's size.
    if (!info.content_length && !request.body.empty()) info.content_length = request.body.size();
    host::Variables vars = host::BuildVariables(info, host.options().server_software);
    // Extra variables are set after the standard ones are built, so they override them.
    for (const auto& [name, value] : request.extra_vars) vars.Set(name, value);
    state->body_in = request.body;
    // A chunk of 0 becomes 1, so the body is still handed out, one byte at a time.
    state->chunk = request.body_chunk ? request.body_chunk : 1;
    state->same_site = request.same_site;
    host::RequestHandle handle = host.NewRequest(const_cast<host::Listener*>(info.listener), std::move(vars),
                                                 std::make_unique<MemoryExchange>(state));
    // The environment is set on the live request, after NewRequest.
    for (const auto& [name, value] : request.environment) handle->environment.Set(name, value);
    return handle;
}

}  // namespace

Response TestHost::Send(const TestRequest& request, host::Plugin* target,
                        std::chrono::milliseconds wait) {
    auto state = std::make_shared<ExchangeState>();
    host::RequestHandle handle = Prepare(*host_, request, listener(0), state);
    bool routed = false;
    std::thread client;
    if (request.client_leaves_after.count() > 0) {
        // Waits until the request finishes or the leave time passes, and abandons it only in the
        // second case. The lambda captures Send's locals by reference, which is why it is joined
        // before Send returns.
        client = std::thread([&] {
            std::unique_lock lock(state->mu);
            if (state->cv.wait_for(lock, request.client_leaves_after,
                                   [&] { return state->response.finished; }))
                return;
            lock.unlock();
            handle->Abandon();
        });
    }
    // Dispatch runs only when the hooks let the request continue and a target was given;
    // otherwise, whatever a hook sent is the response.
    if (host_->RunRequestHooks(*handle) == host::Disposition::kContinue && target) {
        host_->Dispatch(*handle, target);
        routed = true;
    }
    // The client is joined first, so with client_leaves_after set, the wait below starts only
    // after the leave time or the end.
    if (client.joinable()) client.join();
    std::unique_lock lock(state->mu);
    // Only a dispatched request is waited for; the response is copied under the lock either way.
    if (routed) state->cv.wait_for(lock, wait, [&] { return state->response.finished; });
    Response response = state->response;
    lock.unlock();
    // An unfinished request is abandoned, so the host does not keep it open after Send returns.
    if (!response.finished) handle->Abandon();
    return response;
}

host::Variables TestHost::VariablesAfterHooks(const TestRequest& request, Response* response) {
    auto state = std::make_shared<ExchangeState>();
    host::RequestHandle handle = Prepare(*host_, request, listener(0), state);
    host_->RunRequestHooks(*handle);
    // Copied after the hooks, so a rewrite hook's new URI and query show up here.
    host::Variables vars = handle->CopyVariables();
    {
        std::lock_guard lock(state->mu);
        if (response) *response = state->response;
    }
    // A request that no hook ended is abandoned rather than left open.
    if (!handle->ended()) handle->Abandon();
    return vars;
}

void TestHost::Traffic(host::Listener* listener, int32_t kind, int32_t bytes) {
    host_->Traffic(listener, kind, bytes);
}

// Returns a copy under the lock, so the caller can read while modules still write; calls() does
// the same.
std::vector<std::string> TestHost::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::vector<ServiceCall> TestHost::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void TestHost::ClearRecords() {
    std::lock_guard lock(mu_);
    log_.clear();
    calls_.clear();
}

}  // namespace korva::testing
