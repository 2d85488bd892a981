// The in-memory front end that plugin tests use: loads a module, runs its
// initialisation, sends requests without sockets, fires traffic hooks and
// records the response, the log and every service call. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/core/host.h"
#include "host/core/variables.h"

namespace korva::testing {

struct Response {
    bool finished = false;  // the module ended the request within the wait
    bool aborted = false;   // ended as failed after the header went out (KV_END_FAILED)
    int status = 0;
    std::string reason;
    host::HeaderList headers;
    std::string body;
    // When each non-empty piece of the body arrived.
    std::vector<std::chrono::steady_clock::time_point> body_writes;
    // First header of that name (case-insensitive), or empty.
    std::string Header(std::string_view name) const;
};

struct ServiceCall {
    const korva_server* block;
    int32_t code;
    int32_t param;
    int32_t result;
};

// A request to send. Unset fields get the defaults of host::RequestInfo.
struct TestRequest {
    host::RequestInfo info;
    std::string body;
    std::size_t body_chunk = 65536;  // how the exchange hands out the body
    // Variables to set or override after the standard ones are built.
    std::vector<std::pair<std::string, std::string>> extra_vars;
    // The site's application environment the request starts with.
    std::vector<std::pair<std::string, std::string>> environment;
    // Host texts that KV_SAME_SITE answers 1 for (case-sensitive, as given).
    std::vector<std::string> same_site;
    // When set, the client goes away this long after the request was handed
    // to the module, if it has not ended by then (the request is abandoned
    // while the module may still be inside Korva_PluginProc).
    std::chrono::milliseconds client_leaves_after{0};
};

class TestHost {
public:
    TestHost();
    ~TestHost();  // frees every module

    // Loads a module from `path` and initialises it with `plugins_dir` as
    // current directory (default: the library's directory). Fails the calling
    // test (ADD_FAILURE) and returns null when either step fails.
    host::Plugin* Load(const std::string& path, const std::string& plugins_dir = "",
                       bool expect_init = true);
    // The library path of a module built into the server root, e.g. "korva_status".
    static std::string PluginPath(const std::string& module);

    // Runs the request hooks, then (unless a hook answered, or `target` is
    // null) the module's Korva_PluginProc, and waits up to `wait` for the end.
    Response Send(const TestRequest& request, host::Plugin* target,
                  std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The variables a request would carry after the hooks ran (for rewrite tests).
    host::Variables VariablesAfterHooks(const TestRequest& request, Response* response);

    void Traffic(host::Listener* listener, int32_t kind, int32_t bytes);
    host::Listener* listener(std::size_t index);  // grows the list on demand

    std::vector<std::string> log() const;
    std::vector<ServiceCall> calls() const;
    void ClearRecords();
    void Free();  // Korva_FreePlugin for all now
    host::Host& host() { return *host_; }

private:
    mutable std::mutex mu_;
    std::vector<std::string> log_;
    std::vector<ServiceCall> calls_;
    std::deque<host::Listener> listeners_;
    std::unique_ptr<host::Host> host_;
};

}  // namespace korva::testing
