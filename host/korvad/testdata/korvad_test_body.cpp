// Test module: the script's extension (SCRIPT_NAME) picks what it does.
//   .readbody  reads the body with ReadBody, answers "length=N fnv=H"
//   .callback  takes the body through the body callback, answers the same from it
//   .async     answers from a thread of its own, later (0.5 s for ?slow), without a Content-Length
//   .never     never ends the request
//   .vars      lists request variables, one "NAME=value" line each
// Korva_InitPlugin fails when the current directory is not named "Plugins".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvapi.h"

namespace {

// Set at init and used only for log lines, which go to the init-time server object.
KV_SERVICE_FN g_service = nullptr;
korva_server* g_init = nullptr;
std::mutex g_mu;
std::vector<std::thread> g_threads;

// Tries a 64-byte buffer first. On failure, a size above 64 means the server reported the length
// it needs, so the read is retried once; the resize drops the terminator that the size counts.
std::string Variable(korva_server* s, const char* name) {
    char small[64];
    uint32_t size = sizeof small;
    if (s->GetVariable(s, name, small, &size)) return small;
    // Failure without a larger size (an unknown variable, for example) yields an empty string.
    if (size <= sizeof small) return {};
    std::string big(size, '\0');
    if (!s->GetVariable(s, name, big.data(), &size)) return {};
    big.resize(size - 1);
    return big;
}

struct Digest {
    unsigned long long length = 0;
    unsigned long long fnv = 1469598103934665603ull;
    void Add(const void* data, uint32_t n) {
        auto* p = static_cast<const unsigned char*>(data);
        // Each byte is XORed in, then the hash is multiplied, so the hash depends on byte order,
        // not on how the body was split.
        for (uint32_t i = 0; i < n; ++i) fnv = (fnv ^ p[i]) * 1099511628211ull;
        length += n;
    }
    std::string Text() const {
        char text[80];
        // Prints the hash as 16 zero-padded hex digits.
        std::snprintf(text, sizeof text, "length=%llu fnv=%016llx", length, fnv);
        return text;
    }
};

// Both headers go in one CRLF-joined string without a trailing CRLF; the declared length matches
// the single WriteBody that follows.
void Reply(korva_server* s, const std::string& body, const char* type = "text/plain") {
    std::string head = std::string("Content-Type: ") + type + "\r\nContent-Length: " + std::to_string(body.size());
    const char* text = head.c_str();
    s->Service(s, KV_SEND_HEADERS, 0, &text, 0);
    s->WriteBody(s, body.data(), static_cast<uint32_t>(body.size()));
    s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
}

// Lives on the heap because it must outlive PluginProc; BodyCallback deletes it.
struct CallbackState {
    korva_server* s;
    unsigned long long expected;
    Digest digest;
};

int32_t KVAPI BodyCallback(void*, const void* data, uint32_t length, void* context) {
    auto* state = static_cast<CallbackState*>(context);
    state->digest.Add(data, length);
    // The reply is sent once the declared length is reached; the state is deleted first, and s was
    // saved before the delete.
    if (state->digest.length >= state->expected) {
        korva_server* s = state->s;
        std::string text = "callback " + state->digest.Text();
        delete state;
        Reply(s, text);
    }
    return 1;
}

bool EndsWith(const std::string& s, const char* tail) {
    std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                                   char** description) {
    *name = const_cast<char*>("test body");
    *version = const_cast<char*>("1.0");
    *author = const_cast<char*>("Korva tests");
    *description = const_cast<char*>("Reads bodies, answers late, or never.");
}

// Registers BodyCallback once here; each .callback request then supplies only its context.
KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server* s) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    std::string dir = cwd;
    if (!EndsWith(dir, "/Plugins")) return 0;
    g_service = s->Service;
    g_init = s;
    KV_BODY_CALLBACK_FN callback = &BodyCallback;
    return s->Service(s, KV_BODY_CALLBACK, 0, &callback, 0) == 1;
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    std::string uri = Variable(s, "SCRIPT_NAME");
    if (EndsWith(uri, ".readbody")) {
        Digest digest;
        // Example: a 20000-byte body arrives in reads of at most 7001 bytes, and the loop ends on
        // a zero-byte read or a call that does not return 1.
        std::vector<char> buffer(7001);
        for (;;) {
            uint32_t got = 0;
            if (s->ReadBody(s, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != 1 || got == 0) break;
            digest.Add(buffer.data(), got);
        }
        Reply(s, "readbody " + digest.Text());
        return 1;
    }
    if (EndsWith(uri, ".callback")) {
        // A missing or non-numeric CONTENT_LENGTH parses as 0.
        auto* state = new CallbackState{s, std::strtoull(Variable(s, "CONTENT_LENGTH").c_str(), nullptr, 10), {}};
        // No body will arrive to trigger the callback, so the answer is the digest of nothing.
        if (state->expected == 0) {
            delete state;
            Reply(s, "callback " + Digest().Text());
            return 1;
        }
        void* context = state;
        if (s->Service(s, KV_BODY_CALLBACK, 0, &context, 0) != 1) {
            delete state;
            const char* fragment = "<li>no body callback</li>";
            s->Service(s, KV_SEND_ERROR, 500, &fragment, 0);
        }
        return 1;
    }
    if (EndsWith(uri, ".async")) {
        const int delay = Variable(s, "QUERY_STRING") == "slow" ? 500 : 100;
        std::lock_guard lock(g_mu);
        // The request is answered after PluginProc returns. The body goes out in three writes 20
        // ms apart and has no Content-Length, and the thread is kept for Korva_FreePlugin to join.
        g_threads.emplace_back([s, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const char* head = "Content-Type: text/plain\r\nX-Answered-By: module thread";
            s->Service(s, KV_SEND_HEADERS, 0, &head, 0);
            for (const char* piece : {"one ", "two ", "three"}) {
                s->WriteBody(s, piece, static_cast<uint32_t>(std::strlen(piece)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
        });
        return 1;
    }
    if (EndsWith(uri, ".big")) {
        // A large answer written at once; the log line shows when the module
        // was done with it, whatever the client's reading speed.
        const uint64_t total = std::strtoull(Variable(s, "QUERY_STRING").c_str(), nullptr, 10);
        const char* head = "Content-Type: application/octet-stream";
        s->Service(s, KV_SEND_HEADERS, 0, &head, 0);
        std::vector<char> block(65536, 'b');
        for (uint64_t left = total; left > 0;) {
            // Example: ?200000 writes 65536 three times and then 3392; a failed write stops the
            // loop, but the request is still ended.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, block.size()));
            if (s->WriteBody(s, block.data(), n) != 1) break;
            left -= n;
        }
        s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
        const char* text = "big answer written";
        // Logged through the init-time server object, after the request has ended.
        if (g_service) g_service(g_init, KV_LOG, 0, &text, 0);
        return 1;
    }
    // Returns success without ending the request, which leaves it open.
    if (EndsWith(uri, ".never")) return 1;
    if (EndsWith(uri, ".vars")) {
        std::string body;
        // An unknown or empty variable still prints as "NAME=".
        for (const char* name : {"REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING", "SCRIPT_NAME",
                                 "PATH_TRANSLATED", "DOCUMENT_ROOT", "INSTANCE_ID", "SERVER_ADMIN",
                                 "SERVER_SOFTWARE", "HTTPS", "HTTP_HOST", "HTTP_X_TEST", "ALL_HTTP",
                                 "CONTENT_LENGTH", "SERVER_PORT", "REMOTE_ADDR", "URL", "PATH_INFO",
                                 "SCRIPT_FILENAME", "UNENCODED_URL", "REDIRECT_URL", "REDIRECT_STATUS",
                                 "SSL_PROTOCOL", "SSL_CIPHER", "SERVER_PROTOCOL", "ENV:APP_MODE"})
            body += std::string(name) + "=" + Variable(s, name) + "\n";
        Reply(s, body);
        return 1;
    }
    // Any other extension gets a 404 and a return value of 0.
    const char* fragment = "<li>unknown test request</li>";
    s->Service(s, KV_SEND_ERROR, 404, &fragment, 0);
    return 0;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    // Threads are moved out under the lock and joined outside it, so an .async request arriving
    // meanwhile does not wait on the joins.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(g_mu);
        threads.swap(g_threads);
    }
    for (auto& t : threads) t.join();
    const char* text = "test body module freed";
    if (g_service) g_service(g_init, KV_LOG, 0, &text, 0);
}

}  // extern "C"
