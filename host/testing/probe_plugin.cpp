// A module for host tests: each request path asks it to exercise one part of
// the host interface, so the host can be checked through a real loaded library.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "kvapi.h"

namespace {

// Set at initialisation and cleared again by Korva_FreePlugin.
KV_SERVICE_FN g_service = nullptr;
// Guards g_threads between the /async branch, which adds one thread per request, and
// Korva_FreePlugin, which takes them all.
std::mutex g_threads_mu;
std::vector<std::thread> g_threads;  // joined at shutdown, before the library goes

// Tries a 16-byte buffer first. When that call fails and `size` comes back above 16, it retries
// with a buffer of that size and drops the last byte, taken as the terminating NUL. A failure with
// `size` of 16 or less gives an empty string, as does a failing second call.
std::string Variable(korva_server* s, const char* name) {
    char small[16];
    uint32_t size = sizeof small;
    if (s->GetVariable(s, name, small, &size)) return small;
    if (size <= sizeof small) return {};
    std::string big(size, '\0');
    if (!s->GetVariable(s, name, big.data(), &size)) return {};
    big.resize(size - 1);
    return big;
}

// Passes the address of the text pointer, as KV_SEND_HEADERS takes it, and gives no length.
int32_t SendText(korva_server* s, const char* text) {
    return s->Service(s, KV_SEND_HEADERS, 0, &text, 0);
}

// Sends headers with the exact Content-Length, then the body, then KV_END_REQUEST, in that order.
void Reply(korva_server* s, const std::string& body) {
    std::string head = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size());
    SendText(s, head.c_str());
    s->WriteBody(s, body.data(), static_cast<uint32_t>(body.size()));
    s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
}

// Only the low 16 bits of `kind` select the hook type, so any other type passes straight through
// with 1. /hook-answer returns 0 after sending a 403 with its own fragment, and /hook-silent
// returns 0 with nothing sent. /hook-rewrite changes the URI, query and physical path yet returns
// 1, like every unmatched path.
int32_t RequestHook(korva_server* s, int32_t kind) {
    if ((kind & 0xFFFF) != KV_HOOK_REQUEST) return 1;
    std::string uri = Variable(s, "REQUEST_URI");
    // Cuts off the query, so /hook-answer?x still matches; without a '?', find gives npos and
    // substr keeps the whole text.
    uri = uri.substr(0, uri.find('?'));
    if (uri == "/hook-answer") {
        const char* fragment = "<li>answered by the hook</li>";
        s->Service(s, KV_SEND_ERROR, 403, &fragment, 0);
        return 0;
    }
    if (uri == "/hook-silent") return 0;
    if (uri == "/hook-rewrite") {
        const char* uri_value = "/rewritten.probe";
        const char* query = "from=hook";
        const char* path = "/nowhere/rewritten.probe";
        s->Service(s, KV_SET_REQUEST_VALUE, KV_VALUE_REQUEST_URI, &uri_value, 0);
        s->Service(s, KV_SET_REQUEST_VALUE, KV_VALUE_QUERY_STRING, &query, 0);
        s->Service(s, KV_SET_REQUEST_VALUE, KV_VALUE_PHYSICAL_PATH, &path, 0);
    }
    return 1;
}

// Per-request state of /callback, placed in memory from KV_ALLOC: the request block, the
// CONTENT_LENGTH to wait for, and the running count and checksum.
struct BodyContext {
    korva_server* block;
    uint64_t expected;
    uint64_t received;
    uint32_t checksum;
};

// Each body piece folds into checksum = checksum * 31 + byte in wrapping 32-bit arithmetic, the
// same formula /readbody uses, so both paths answer alike for one body. For example, "ab" gives
// 97, then 97 * 31 + 98 = 3105. A zero-length call answers "callback short" with the count so far.
int32_t KVAPI BodyCallback(void*, const void* data, uint32_t length, void* context) {
    auto* ctx = static_cast<BodyContext*>(context);
    if (length == 0) {
        Reply(ctx->block, "callback short " + std::to_string(ctx->received));
        return 1;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < length; ++i) ctx->checksum = ctx->checksum * 31 + bytes[i];
    ctx->received += length;
    // Replies as soon as the running count reaches or passes `expected`.
    if (ctx->received >= ctx->expected)
        Reply(ctx->block, "callback " + std::to_string(ctx->received) + " " +
                              std::to_string(ctx->checksum));
    return 1;
}

}  // namespace

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                                   char** description) {
    *name = const_cast<char*>("probe");
    *version = const_cast<char*>("1.0");
    *author = const_cast<char*>("Korva");
    *description = const_cast<char*>("host interface probe");
}

// Registers the request hook, then the body callback function; /callback later passes its own
// context through the same KV_BODY_CALLBACK code.
KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server* s) {
    g_service = s->Service;
    KV_REQUEST_HOOK_FN hook = &RequestHook;
    s->Service(s, KV_REGISTER_HOOK, KV_HOOK_REQUEST, &hook, 0);
    KV_BODY_CALLBACK_FN callback = &BodyCallback;
    s->Service(s, KV_BODY_CALLBACK, 0, &callback, 0);
    return 1;
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    std::string uri = Variable(s, "URL");
    if (uri == "/headers-nul" || uri == "/headers-len") {
        const char* block = "Status: 201 Created\r\nContent-Type: text/plain\r\nX-Probe: 1";
        std::string with_end = std::string(block) + "\r\n\r\nGARBAGE";
        const char* text = uri == "/headers-nul" ? block : with_end.c_str();
        // For /headers-len the length covers the block and its blank line but not the trailing
        // "GARBAGE" (7 bytes), so that part goes out only if the length is ignored. /headers-nul
        // passes 0, and its text ends at its NUL.
        uint32_t extra = uri == "/headers-nul" ? 0 : static_cast<uint32_t>(with_end.size() - 7);
        s->Service(s, KV_SEND_HEADERS, 0, &text, extra);
        s->WriteBody(s, "hello", 5);
        s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
    } else if (uri == "/error") {
        const char* fragment = "<li>broken</li>";
        s->Service(s, KV_SEND_ERROR, 500, &fragment, 0);
    } else if (uri == "/async") {
        std::lock_guard lock(g_threads_mu);
        // The answer comes from another thread 20 ms after Korva_PluginProc has returned, so the
        // host sees a request still open after the call; the thread holds `s` until it replies.
        g_threads.emplace_back([s] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Reply(s, "async");
        });
    } else if (uri == "/readbody") {
        std::string body;
        char buffer[1000];
        uint32_t n = 0;
        while (s->ReadBody(s, buffer, sizeof buffer, &n) == 1 && n > 0) body.append(buffer, n);
        uint32_t checksum = 0;
        for (unsigned char c : body) checksum = checksum * 31 + c;
        Reply(s, "readbody " + std::to_string(body.size()) + " " + std::to_string(checksum));
    } else if (uri == "/callback") {
        void* memory = nullptr;
        // Without the memory, the call returns 0 and no answer is sent.
        if (s->Service(s, KV_ALLOC, 0, &memory, sizeof(BodyContext)) != 1) return 0;
        auto* ctx = static_cast<BodyContext*>(memory);
        ctx->block = s;
        // A missing or non-numeric CONTENT_LENGTH parses as 0 and is answered at once, without
        // attaching the context.
        ctx->expected = std::strtoull(Variable(s, "CONTENT_LENGTH").c_str(), nullptr, 10);
        if (ctx->expected == 0) {
            Reply(s, "callback 0 0");
            return 1;
        }
        // Attaches the context to this request; the answer then comes from BodyCallback.
        s->Service(s, KV_BODY_CALLBACK, 0, &memory, 0);
    } else if (uri == "/variable") {
        // The query names the variable to echo, e.g. /variable?URL answers "/variable"; an unknown
        // name gives an empty body.
        Reply(s, Variable(s, Variable(s, "QUERY_STRING").c_str()));
    } else if (uri == "/never") {
        // Leaves the request open on purpose: hosts must time it out.
    } else {
        Reply(s, "probe " + uri);
    }
    // Returns 1 also for /async and /never, whose requests are still open at this point.
    return 1;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin() {
    // Swaps the list out under the lock and joins outside it, so every pending /async reply has
    // been sent before this returns.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(g_threads_mu);
        threads.swap(g_threads);
    }
    for (auto& t : threads) t.join();
    g_service = nullptr;
}

}  // extern "C"
