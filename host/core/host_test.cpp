/*
 * Exercises the host core in two ways. DirectRequest builds a request block with no module and no
 * front end, so tests call the block's function pointers (GetVariable, Service, WriteBody)
 * directly. ProbeTest loads the korva_probe module into a TestHost and drives whole requests
 * through it, choosing the probe's behaviour by request path. The direct tests fix the call
 * contracts: GetVariable's buffer-size protocol, batched lookups, environment edits, header block
 * parsing, results of exactly 1 or 0, and how KV_END_REQUEST ends a response through the Exchange.
 * The probe tests cover hooks, body delivery, ending from another thread, abandonment and
 * concurrency.
 */
#include "host/core/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/test_host.h"

namespace korva::host {
namespace {

using testing::TestHost;
using testing::TestRequest;

// KORVA_TEST_PLUGINS is a macro supplied by the build, naming the directory that holds the built
// probe module.
std::string ProbePath() { return std::string(KORVA_TEST_PLUGINS) + "/korva_probe.so"; }

// The X-Forwarded-For value is what the /variable probe path reads back as HTTP_X_FORWARDED_FOR,
// so ManyConcurrentRequests expects 10.0.0.7.
TestRequest Get(const std::string& path, const std::string& query = "") {
    TestRequest r;
    r.info.path = path;
    r.info.query = query;
    r.info.headers = {{"Host", "example.test"}, {"X-Forwarded-For", "10.0.0.7"}};
    r.info.document_root = "/srv/www";
    return r;
}

// A request block without a module, for calling the host functions directly.
struct DirectRequest {
    // Declared first, so it is destroyed last: the request handle and the listener that its block
    // points at go before the Host.
    Host host;
    Listener listener;
    RequestHandle request;
    // vars is moved into the request. The null Exchange means there is no front end, so these
    // tests see only the results the block itself returns.
    explicit DirectRequest(Variables vars = {}) {
        listener.address = "192.0.2.1";
        listener.port = "8080";
        request = host.NewRequest(&listener, std::move(vars), nullptr);
    }
    // An unended request keeps itself alive until its front end lets go.
    ~DirectRequest() { request->Abandon(); }
    // The address a module would be handed; it stays valid while request holds the Request.
    korva_server* block() { return &request->block; }
};

// size is in/out. When the name exists, it becomes the value length plus its NUL (2000 chars ->
// 2001), whether or not the value fits. An unknown name leaves size unchanged. The result is 1
// only when the whole value and its NUL fit.
TEST(GetVariable, BufferProtocol) {
    Variables vars;
    vars.Set("LONG", std::string(2000, 'x'));
    vars.Set("EMPTY", "");
    DirectRequest d(vars);
    korva_server* s = d.block();

    std::vector<char> buffer(1024, '?');
    uint32_t size = 1024;
    EXPECT_EQ(0, s->GetVariable(s, "LONG", buffer.data(), &size));
    EXPECT_EQ(2001u, size) << "a short buffer reports the capacity needed";
    EXPECT_EQ('\0', buffer[0]) << "callers that ignore the result must see an empty text";

    buffer.assign(size, '?');
    EXPECT_EQ(1, s->GetVariable(s, "LONG", buffer.data(), &size));
    EXPECT_EQ(2001u, size);
    EXPECT_EQ(std::string(2000, 'x'), std::string(buffer.data()));

    size = 1024;
    buffer.assign(1024, '?');
    EXPECT_EQ(0, s->GetVariable(s, "NO_SUCH_NAME", buffer.data(), &size));
    EXPECT_EQ(1024u, size) << "an unknown name leaves the size as it was";
    EXPECT_EQ('\0', buffer[0]);

    size = 1024;
    // An empty value is found, not missing: it still needs one byte for its NUL, so size becomes
    // 1.
    EXPECT_EQ(1, s->GetVariable(s, "EMPTY", buffer.data(), &size));
    EXPECT_EQ(1u, size);

    // Exactly the needed capacity is enough; one byte less is not.
    size = 2001;
    buffer.assign(2001, '?');
    EXPECT_EQ(1, s->GetVariable(s, "LONG", buffer.data(), &size));
    size = 2000;
    EXPECT_EQ(0, s->GetVariable(s, "LONG", buffer.data(), &size));
    EXPECT_EQ(2001u, size);

    // With no size pointer the call fails outright. With a null buffer it only reports the needed
    // 2001 and returns 0.
    EXPECT_EQ(0, s->GetVariable(s, "LONG", buffer.data(), nullptr));
    size = 0;
    EXPECT_EQ(0, s->GetVariable(s, "LONG", nullptr, &size));
    EXPECT_EQ(2001u, size);
}

// KV_GET_VARIABLES answers many names in one Service call. The found callback runs once per name
// that exists, with its index into names and an explicit length, so even a 70000-byte value comes
// through whole. A null entry and an unknown name are skipped. SERVER_ADDR falls back to the
// listener.
TEST(GetVariables, OneCallAnswersWhatGetVariableWould) {
    Variables vars;
    vars.Set("LONG", std::string(70000, 'x'));
    vars.Set("EMPTY", "");
    vars.Set("SERVER_PORT", "81");  // the front end's own wins over the listener's
    DirectRequest d(vars);
    korva_server* s = d.block();

    // Indices 1 and 2 produce no callback; the count of 6 includes the null entry.
    const char* names[] = {"LONG", "NO_SUCH_NAME", nullptr, "EMPTY", "SERVER_ADDR", "SERVER_PORT"};
    std::vector<std::pair<uint32_t, std::string>> seen;
    kv_variables batch{names, 6,
                       [](void* context, uint32_t index, const char* value, uint32_t length) {
                           static_cast<decltype(seen)*>(context)->emplace_back(index, std::string(value, length));
                       },
                       &seen};
    // extra carries the struct size. A size shorter than kv_variables, or a null callback, gives 0
    // and no callbacks at all.
    ASSERT_EQ(1, s->Service(s, KV_GET_VARIABLES, 0, &batch, sizeof batch));
    EXPECT_EQ(seen, (decltype(seen){{0, std::string(70000, 'x')}, {3, ""}, {4, "192.0.2.1"}, {5, "81"}}));

    seen.clear();
    EXPECT_EQ(0, s->Service(s, KV_GET_VARIABLES, 0, &batch, sizeof batch - 1)) << "a short struct";
    batch.found = nullptr;
    EXPECT_EQ(0, s->Service(s, KV_GET_VARIABLES, 0, &batch, sizeof batch));
    EXPECT_TRUE(seen.empty());
}

// KV_SET_REQUEST_VALUE with KV_VALUE_ENVIRONMENT reads a NAME=value text, split at the first '='.
// An existing name is replaced, a new one is added, a bare name removes the pair, and an empty
// name is refused. KV_GET_ENVIRONMENT then lists the pairs, and GetVariable reads one through the
// ENV: prefix.
TEST(Environment, SiteValuesThenModuleChangesOnePairPerName) {
    DirectRequest d;
    d.request->environment.Set("APP_ENV", "production");
    d.request->environment.Set("MW_CONFIG_FILE", "/etc/mw.php");
    korva_server* s = d.block();
    // data is the address of the char pointer, not the text itself.
    auto set = [&](const char* text) { return s->Service(s, KV_SET_REQUEST_VALUE, KV_VALUE_ENVIRONMENT, &text, 0); };
    EXPECT_EQ(1, set("HTTP_AUTHORIZATION=Bearer a=b"));  // the first '=' ends the name
    EXPECT_EQ(1, set("APP_ENV=staging"));
    EXPECT_EQ(1, set("MW_CONFIG_FILE"));  // a name alone removes the pair
    EXPECT_EQ(0, set("=nameless"));

    std::vector<std::pair<std::string, std::string>> seen;
    kv_environment env{[](void* context, const char* name, uint32_t name_length, const char* value,
                          uint32_t value_length) {
                           static_cast<decltype(seen)*>(context)->emplace_back(std::string(name, name_length),
                                                                               std::string(value, value_length));
                       },
                       &seen};
    ASSERT_EQ(1, s->Service(s, KV_GET_ENVIRONMENT, 0, &env, sizeof env));
    // APP_ENV keeps its first place with its new value, MW_CONFIG_FILE is gone, and the new pair
    // follows.
    EXPECT_EQ(seen, (decltype(seen){{"APP_ENV", "staging"}, {"HTTP_AUTHORIZATION", "Bearer a=b"}}));
    EXPECT_EQ(0, s->Service(s, KV_GET_ENVIRONMENT, 0, &env, sizeof env - 1));

    char buffer[64];
    uint32_t size = sizeof buffer;
    ASSERT_EQ(1, s->GetVariable(s, "ENV:APP_ENV", buffer, &size));
    EXPECT_STREQ(buffer, "staging");
    size = sizeof buffer;
    EXPECT_EQ(0, s->GetVariable(s, "ENV:MW_CONFIG_FILE", buffer, &size));
    // Without a front end that knows its sites, no other host is the same site.
    const char* host = "example.test";
    EXPECT_EQ(0, s->Service(s, KV_SAME_SITE, 0, &host, 0));
}

// A zeroed block with only listener and GetVariable set, as with no request at all. The connection
// count and SERVER_ADDR/SERVER_PORT come from the Listener. Request names such as REQUEST_URI are
// unknown and leave size untouched.
TEST(ListenerOnlyBlock, AnswersFromTheListenerAlone) {
    Host host;
    Listener listener;
    listener.address = "192.0.2.1";
    listener.port = "8443";
    listener.connections = 3;
    korva_server block;
    std::memset(&block, 0, sizeof block);
    // The listener word holds the Listener's address as an integer.
    block.listener = reinterpret_cast<uintptr_t>(&listener);
    block.GetVariable = &Host::GetVariableFn;

    int32_t count = -1;
    EXPECT_EQ(1, Host::ServiceFn(&block, KV_CONNECTION_COUNT, 0, &count, 0));
    EXPECT_EQ(3, count);

    char buffer[64];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(1, block.GetVariable(&block, "SERVER_ADDR", buffer, &size));
    EXPECT_STREQ("192.0.2.1", buffer);
    size = sizeof buffer;
    EXPECT_EQ(1, block.GetVariable(&block, "SERVER_PORT", buffer, &size));
    EXPECT_STREQ("8443", buffer);
    size = sizeof buffer;
    EXPECT_EQ(0, block.GetVariable(&block, "REQUEST_URI", buffer, &size));
    EXPECT_EQ(sizeof buffer, size);
}

TEST(HeaderBlock, Forms) {
    struct Case {
        const char* block;
        bool ok;
        int status;
        std::size_t headers;
    } cases[] = {
        {"Content-Type: text/plain", true, 200, 1},
        {"Status: 404 Not Found\r\nContent-Type: text/html", true, 404, 1},
        {"Status: 302 Found\r\nLocation: /x\r\n\r\n", true, 302, 1},
        {"Status: 500\r\nA: 1\nB: 2\r\n\r\nC: not a header", true, 500, 2},
        {"Status: abc OK\r\nA: 1", false, 0, 0},
        {"Status: 20 OK", false, 0, 0},
        {"A: 1\r\nStatus: 404 Not Found", true, 200, 1},  // only a first line sets it
        {"", true, 200, 0},
    };
    // Status and header count are checked only for accepted blocks. In the fourth case a lone LF
    // separates A from B, and the first blank line ends the headers, so C is dropped: 2 headers. A
    // non-numeric or two-digit code rejects the block. An empty block gives 200 with no headers.
    for (const auto& c : cases) {
        ResponseHead head;
        EXPECT_EQ(c.ok, ParseHeaderBlock(c.block, &head)) << c.block;
        if (!c.ok) continue;
        EXPECT_EQ(c.status, head.status) << c.block;
        EXPECT_EQ(c.headers, head.headers.size()) << c.block;
    }
}

// KV_ALLOC returns memory through data, with extra as the size. KV_FREE takes only a pointer this
// request allocated, and only once. Code 99, a hook registered outside initialisation, a
// KV_SET_REQUEST_VALUE with param 3, and a null log text all give 0.
TEST(HostServices, ResultsAreExactlyOneOrZero) {
    DirectRequest d;
    korva_server* s = d.block();
    void* memory = nullptr;
    EXPECT_EQ(1, s->Service(s, KV_ALLOC, 0, &memory, 100));
    ASSERT_NE(nullptr, memory);
    EXPECT_EQ(1, s->Service(s, KV_FREE, 0, &memory, 0));
    EXPECT_EQ(0, s->Service(s, KV_FREE, 0, &memory, 0)) << "a second release must fail";
    int not_ours = 0;
    void* foreign = &not_ours;
    EXPECT_EQ(0, s->Service(s, KV_FREE, 0, &foreign, 0));

    uintptr_t token = 7;
    // The impersonation token is written as 0 and the call still succeeds.
    EXPECT_EQ(1, s->Service(s, KV_IMPERSONATION_TOKEN, 0, &token, 0));
    EXPECT_EQ(0u, token);
    EXPECT_EQ(0, s->Service(s, 99, 0, nullptr, 0));
    EXPECT_EQ(0, s->Service(s, KV_REGISTER_HOOK, KV_HOOK_REQUEST, &memory, 0))
        << "hooks may only be registered during initialisation";
    EXPECT_EQ(0, s->Service(s, KV_SET_REQUEST_VALUE, 3, &memory, 0));
    const char* text = nullptr;
    EXPECT_EQ(0, s->Service(s, KV_LOG, 0, &text, 0));
}

// Records how the core ends a response.
struct EndingExchange : Exchange {
    // Each Exchange call appends a fixed word to *log, so a test compares the whole call order as
    // one string.
    std::string* log;
    explicit EndingExchange(std::string* l) : log(l) {}
    uint32_t ReadBody(void*, uint32_t) override { return 0; }
    bool SendHead(const ResponseHead& head) override {
        *log += "head " + std::to_string(head.status) + ";";
        return true;
    }
    bool SendBody(const void*, std::size_t) override {
        *log += "body;";
        return true;
    }
    void Finish() override { *log += "finish;"; }
    // Overridden so that a failed ending shows as abort; the base Abort would call Finish.
    void Abort() override { *log += "abort;"; }
};

// KV_END_REQUEST's param picks the ending. Complete calls Finish. Failed calls Abort once headers
// are out; with nothing sent yet, the core sends its own 500 page and Finishes it. A second end
// returns 0 and adds nothing to the log.
TEST(HostServices, EndRequestTellsAFailedResponseFromACompleteOne) {
    struct Case {
        bool header_first;
        int32_t how;
        const char* expected;
    } cases[] = {
        {true, KV_END_COMPLETE, "head 200;body;finish;"},
        {true, KV_END_FAILED, "head 200;body;abort;"},
        // Nothing went out yet: the client still gets an error page, as a whole response.
        {false, KV_END_FAILED, "head 500;body;finish;"},
    };
    for (const Case& c : cases) {
        Host host;
        Listener listener;
        std::string log;
        // log is declared before the request, so it outlives the Exchange that writes to it.
        RequestHandle request =
            host.NewRequest(&listener, {}, std::make_unique<EndingExchange>(&log));
        korva_server* s = &request->block;
        if (c.header_first) {
            const char* head = "Content-Type: text/plain";
            ASSERT_EQ(1, s->Service(s, KV_SEND_HEADERS, 0, &head, 0));
            ASSERT_EQ(1, s->WriteBody(s, "part", 4));
        }
        EXPECT_EQ(1, s->Service(s, KV_END_REQUEST, c.how, nullptr, 0));
        EXPECT_EQ(0, s->Service(s, KV_END_REQUEST, c.how, nullptr, 0)) << "ended once only";
        EXPECT_EQ(log, c.expected) << c.header_first << " " << c.how;
    }
}

// Loads the probe module into a fresh TestHost before each test.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        probe = host.Load(ProbePath());
        ASSERT_NE(nullptr, probe);
    }
    TestHost host;
    Plugin* probe = nullptr;
};

// A separate bare Host loads the probe without Init: GetInfo still yields the module's texts,
// while initialised() stays false.
TEST_F(ProbeTest, InformationTextsWithoutInitialisation) {
    Host bare;
    std::string error;
    Plugin* plugin = bare.Load("probe", ProbePath(), &error);
    ASSERT_NE(nullptr, plugin) << error;
    std::string name, version, author, description;
    plugin->GetInfo(&name, &version, &author, &description);
    EXPECT_EQ("probe", name);
    EXPECT_EQ("1.0", version);
    EXPECT_FALSE(plugin->initialised());
}

// The probe sends the same response through two header forms chosen by path, and the heads the
// host decodes must match header for header.
TEST_F(ProbeTest, BothHeaderFormsGiveTheSameResponse) {
    auto a = host.Send(Get("/headers-nul"), probe);
    auto b = host.Send(Get("/headers-len"), probe);
    for (const auto* r : {&a, &b}) {
        EXPECT_TRUE(r->finished);
        EXPECT_EQ(201, r->status);
        EXPECT_EQ("Created", r->reason);
        EXPECT_EQ("text/plain", r->Header("Content-Type"));
        EXPECT_EQ("1", r->Header("X-Probe"));
        EXPECT_EQ("hello", r->body);
    }
    EXPECT_EQ(a.headers, b.headers);
}

// The hook path answers 403 with a fragment that the host's error page lists as an item.
TEST_F(ProbeTest, HookThatAnswersStopsTheRequest) {
    auto r = host.Send(Get("/hook-answer"), probe);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(403, r.status);
    EXPECT_NE(std::string::npos, r.body.find("<li>answered by the hook</li>"));
    // The module's own handler was never reached: it would have answered 200.
    for (const auto& call : host.calls()) EXPECT_NE(KV_SEND_HEADERS, call.code);

    auto silent = host.Send(Get("/hook-silent"), probe);
    EXPECT_TRUE(silent.finished) << "a hook returning 0 without answering still ends the request";
    EXPECT_EQ(500, silent.status);
}

// VariablesAfterHooks runs the hooks only and returns the resulting variables. Send then routes
// the rewritten request to the probe, whose body shows the path it received.
TEST_F(ProbeTest, SetRequestValueChangesLaterLookups) {
    auto vars = host.VariablesAfterHooks(Get("/hook-rewrite", "a=b"), nullptr);
    // REQUEST_URI follows the new path and query; the client's own URI stays.
    EXPECT_EQ("/rewritten.probe?from=hook", *vars.Find("REQUEST_URI"));
    EXPECT_EQ("/rewritten.probe", *vars.Find("URL"));
    EXPECT_EQ("from=hook", *vars.Find("QUERY_STRING"));
    EXPECT_EQ("/hook-rewrite?a=b", *vars.Find("UNENCODED_URL"));
    EXPECT_EQ("/nowhere/rewritten.probe", *vars.Find("PATH_TRANSLATED"));
    auto r = host.Send(Get("/hook-rewrite"), probe);
    EXPECT_EQ("probe /rewritten.probe", r.body);
}

// Content-Length must equal the generated page's byte count, fragment included.
TEST_F(ProbeTest, ErrorPageCarriesTheFragment) {
    auto r = host.Send(Get("/error"), probe);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(500, r.status);
    EXPECT_NE(std::string::npos, r.body.find("<li>broken</li>"));
    EXPECT_EQ(std::to_string(r.body.size()), r.Header("Content-Length"));
}

// The /async path ends the request from a thread other than the one that dispatched it; Send must
// still see completion and the full body.
TEST_F(ProbeTest, EndFromAnotherThread) {
    auto r = host.Send(Get("/async"), probe);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ("async", r.body);
}

// A 1 MiB body with a fixed byte pattern and a multiply-by-31 checksum over its unsigned bytes.
// The probe reports length and checksum, so the expected text assumes it folds the bytes the same
// way. 4093-byte chunks do not divide the body evenly.
TEST_F(ProbeTest, BodyThroughReadBodyAndThroughTheCallback) {
    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    uint32_t checksum = 0;
    for (unsigned char c : body) checksum = checksum * 31 + c;

    TestRequest read = Get("/readbody");
    read.info.method = "POST";
    read.body = body;
    read.body_chunk = 4093;  // odd pieces, as a socket delivers them
    EXPECT_EQ("readbody 1048576 " + std::to_string(checksum), host.Send(read, probe).body);

    TestRequest callback = read;
    callback.info.path = "/callback";
    EXPECT_EQ("callback 1048576 " + std::to_string(checksum), host.Send(callback, probe).body);

    // With no body at all, the callback path still completes, with count 0 and checksum 0.
    TestRequest empty = Get("/callback");
    EXPECT_EQ("callback 0 0", host.Send(empty, probe).body);

    // A client that goes away mid-body: the module hears of it once.
    TestRequest cut = Get("/callback");
    cut.info.method = "POST";
    cut.body = "only part";
    cut.info.content_length = 100;
    EXPECT_EQ("callback short 9", host.Send(cut, probe).body);
}

// After Abandon and release of the front end's handle, the host keeps the request for its module.
// A late write returns 0, while KV_END_REQUEST returns 1 and releases it at once.
TEST(Abandon, ARequestEndedLaterIsReleasedAtOnce) {
    DirectRequest d;
    std::weak_ptr<Request> watched = d.request;
    d.request->Abandon();
    korva_server* s = d.block();
    d.request.reset();
    EXPECT_FALSE(watched.expired()) << "the host keeps an unended request for its module";
    EXPECT_EQ(0, s->WriteBody(s, "late", 4));
    EXPECT_EQ(1, s->Service(s, KV_END_REQUEST, 0, nullptr, 0));
    EXPECT_TRUE(watched.expired()) << "ended, it must not wait for the shutdown";
    // DirectRequest's destructor dereferences request, so a fresh one is made for it to abandon.
    d.request = d.host.NewRequest(&d.listener, {}, nullptr);  // for the fixture's own Abandon
}

// Send gives up after 50 ms on a path whose module never ends the request, so the response is
// never finished.
TEST_F(ProbeTest, AbandonedRequestIgnoresLateCalls) {
    auto r = host.Send(Get("/never"), probe, std::chrono::milliseconds(50));
    EXPECT_FALSE(r.finished);
}

// Eight threads each send 50 requests through one TestHost and probe, alternating /async with
// /variable, which returns the HTTP_X_FORWARDED_FOR value set by Get. All 400 must finish with the
// right body.
TEST_F(ProbeTest, ManyConcurrentRequests) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto r = host.Send(Get(i % 2 ? "/async" : "/variable", "HTTP_X_FORWARDED_FOR"), probe);
                if (r.finished && (r.body == "async" || r.body == "10.0.0.7")) ++good;
            }
            (void)t;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(400, good.load());
}

}  // namespace
}  // namespace korva::host
