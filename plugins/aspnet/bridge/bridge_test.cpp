// aspnet_bridge with the real Mono runtime and System.Web, driven through the
// in-memory host. One runtime serves the whole process, so the fixture loads
// the module once and every test sends requests to it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/variables.h"
#include "host/testing/test_host.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "plugins/aspnet/bridge/texts.h"

namespace fs = std::filesystem;
namespace reg = korva::platform::registry;
namespace texts = korva::aspnet::bridge;
using korva::testing::Response;
using korva::testing::TestHost;
using korva::testing::TestRequest;

namespace {

constexpr std::chrono::seconds kWait(120);

// Reads the whole file in binary mode, so bytes such as the CR LF endings of Web.config come back
// unchanged and can be written back with an edit appended.
std::string Read(const fs::path& file) {
    std::stringstream ss;
    ss << std::ifstream(file, std::ios::binary).rdbuf();
    return ss.str();
}

// Replaces the file's whole content in binary mode; the temporary stream is closed at the end of
// this statement, so the file is complete on disk before the next request can see it.
void Write(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}

// The process-wide set-up: a registry file as the setup step writes it, two
// site directories (the second with a Chinese name) and the loaded module.
struct World {
    // The temporary root; TearDown removes it with everything the module wrote under it (registry,
    // compile directories, extra sites).
    fs::path dir;
    fs::path framework;
    fs::path site1, site2;
    std::string registry;
    TestHost host;
    korva::host::Plugin* plugin = nullptr;
};
// Created in SetUp and read by every test; BridgeTest::SetUp fails a test when it or its plugin is
// still null.
World* g_world = nullptr;

class BridgeEnvironment : public ::testing::Environment {
  public:
    // The registry file and KORVA_REGISTRY are in place before Load, so the keys are there when
    // the module starts; InitialisationRecordsTheAspNetKeysAndTheCompileDirectory then checks what
    // the module added to the same file.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place and creates the directory, so tmpl
        // afterwards holds the new path; a null result means no directory was made.
        char tmpl[] = "/tmp/korva-aspnet-bridge-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_world = new World;
        World& w = *g_world;
        w.dir = tmpl;
        w.framework = w.dir / "Framework";
        w.registry = (w.dir / "Registry.ini").string();
        reg::Registry r(w.registry);
        // The setup keys point InstallPath at Framework/v4.0.30319/ with a trailing slash and
        // InstallRoot at Framework/; the later test expects the runtime path without that slash.
        const std::string setup = reg::KeyPath(
            reg::kLocalMachine, "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full");
        ASSERT_TRUE(r.SetDword(setup, "Install", 1));
        ASSERT_TRUE(r.SetText(setup, "InstallPath", (w.framework / "v4.0.30319/").string()));
        ASSERT_TRUE(
            r.SetText(reg::KeyPath(reg::kLocalMachine, "SOFTWARE\\Microsoft\\.NETFramework"),
                      "InstallRoot", w.framework.string() + "/"));
        ::setenv("KORVA_REGISTRY", w.registry.c_str(), 1);

        w.site1 = w.dir / "site1";
        // A non-ASCII directory name, so EachSiteHasItsOwnApplicationAndKeepsIt can check that the
        // site root reaches ASP.NET byte for byte.
        w.site2 = w.dir / "站点二";
        for (const fs::path& site : {w.site1, w.site2}) {
            fs::create_directories(site);
            // Both sites start as copies of the same test site, so any difference between their
            // answers comes from their separate applications, not from their content.
            fs::copy(ASPNET_TEST_SITE, site, fs::copy_options::recursive);
        }
        // A failed ASSERT here leaves plugin null; every BridgeTest then fails in its own SetUp
        // instead of dereferencing it.
        w.plugin = w.host.Load(TestHost::PluginPath("aspnet_bridge"));
        ASSERT_NE(w.plugin, nullptr);
    }
    void TearDown() override {
        if (!g_world) return;
        // The module is freed before its directory is removed, since its registry file and
        // compiled pages lie under that directory.
        g_world->host.Free();
        fs::remove_all(g_world->dir);
        // The runtime cannot be shut down and started again; the process ends here.
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

// The site is chosen by document root and site number (instance_id) together; path and query stay
// separate, as a host passes them.
TestRequest Get(const fs::path& site, int instance, const std::string& path,
                const std::string& query = "") {
    TestRequest r;
    r.info.document_root = site.string();
    r.info.instance_id = instance;
    r.info.path = path;
    r.info.query = query;
    return r;
}

// What one request produced, with each body write as the module made it.
struct Outcome {
    // What Dispatch returned for this request: 1 for a request served through ASP.NET, 0 where the
    // module answered with its own error page.
    int32_t result = -1;  // Korva_PluginProc's
    Response response;
    // The length of each SendBody call in order, so a test can check how the module cut a body
    // into pieces.
    std::vector<std::size_t> writes;
    // Counts of SendHead and Finish calls; a correctly ended request has exactly one of each.
    int heads = 0;
    int finishes = 0;
};

// Stands in for the client connection: reads are served from body_, and everything the module
// sends is recorded into the Outcome it points to.
class RecordingExchange : public korva::host::Exchange {
  public:
    explicit RecordingExchange(Outcome* out) : out_(out) {}
    uint32_t ReadBody(void* buffer, uint32_t capacity) override {
        // Hands out at most capacity bytes from pos_ on, so a 37-byte body read with capacity 16
        // gives 16, 16, 5 and then 0 for every later call.
        const std::size_t n = std::min<std::size_t>(capacity, body_.size() - pos_);
        std::memcpy(buffer, body_.data() + pos_, n);
        pos_ += n;
        return static_cast<uint32_t>(n);
    }
    bool SendHead(const korva::host::ResponseHead& head) override {
        // Locked because host functions may be called from any thread, so head, body and finish
        // can come from different threads of the module.
        std::lock_guard lock(mu_);
        ++out_->heads;
        out_->response.status = head.status;
        out_->response.reason = head.reason;
        out_->response.headers = head.headers;
        return true;
    }
    // Appends the bytes and logs the length; returning true keeps the module writing, as a client
    // that stays connected would.
    bool SendBody(const void* data, std::size_t length) override {
        std::lock_guard lock(mu_);
        out_->writes.push_back(length);
        out_->response.body.append(static_cast<const char*>(data), length);
        return true;
    }
    void Finish() override {
        std::lock_guard lock(mu_);
        ++out_->finishes;
        out_->response.finished = true;
    }
    // Public so Serve can fill the body before the exchange is handed to the host.
    std::string body_;
    std::size_t pos_ = 0;

  private:
    std::mutex mu_;
    Outcome* out_;
};

// Korva_PluginProc on the calling thread; the bridge returns only once the
// request has ended, so the outcome is complete when this returns.
Outcome Serve(const TestRequest& request) {
    Outcome out;
    korva::host::Host& host = g_world->host.host();
    // A copy, so the listener and content length can be filled in without changing the caller's
    // request.
    korva::host::RequestInfo info = request.info;
    info.listener = g_world->host.listener(0);
    // Content-Length is set only when there is a body, so a plain GET carries none.
    if (!request.body.empty()) info.content_length = request.body.size();
    korva::host::Variables vars = korva::host::BuildVariables(info, "Korva/1.0");
    // Extra variables are set after the built ones, so a test can replace REQUEST_URI or
    // INSTANCE_ID as well as add names.
    for (const auto& [name, value] : request.extra_vars) vars.Set(name, value);
    auto exchange = std::make_unique<RecordingExchange>(&out);
    exchange->body_ = request.body;
    // The host takes the exchange; it keeps a pointer to out on this frame, which lives until
    // Dispatch has returned and the request has ended.
    korva::host::RequestHandle handle = host.NewRequest(
        const_cast<korva::host::Listener*>(info.listener), std::move(vars), std::move(exchange));
    out.result = host.Dispatch(*handle, g_world->plugin);
    // Checked for every request, failures included, so an outcome never comes from a request left
    // open.
    EXPECT_TRUE(handle->ended());
    return out;
}

// Extracts the value from a test page's "<p>name: value</p>" line; for a body holding "<p>query:
// hello</p>" and name "query" it gives "hello". A missing line gives "(missing)", so an expected
// empty value is not matched by accident.
std::string Field(const std::string& body, const std::string& name) {
    const std::string key = "<p>" + name + ": ";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return "(missing)";
    const std::size_t from = at + key.size();
    return body.substr(from, body.find("</p>", from) - from);
}

// A fresh copy of the test site under the temporary root, for tests that edit Web.config and must
// leave site1 and site2 with their applications.
fs::path NewSite(const std::string& name) {
    const fs::path site = g_world->dir / name;
    fs::create_directories(site);
    fs::copy(ASPNET_TEST_SITE, site, fs::copy_options::recursive);
    return site;
}

// Tells the module's own error page (500, the module's X-Powered-By and a GB2312 content type)
// apart from 500 answers that ASP.NET itself produces.
bool IsModuleErrorPage(const Response& r) {
    return r.status == 500 && r.Header("X-Powered-By") == "Korva ASP.NET" &&
           r.Header("Content-Type") == "text/html; charset=gb2312";
}

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_world, nullptr);
        ASSERT_NE(g_world->plugin, nullptr);
    }
    World& w() { return *g_world; }
};

TEST_F(BridgeTest, DescribesItselfInGbk) {
    std::string name, version, author, description;
    w().plugin->GetInfo(&name, &version, &author, &description);
    // The module's texts are GBK bytes; they are converted to UTF-8 before comparing them with the
    // literals in this file.
    EXPECT_EQ(korva::platform::GbkToUtf8(name), "ASP.NET 支持");
    EXPECT_EQ(version, "1.0");
    EXPECT_EQ(author, "Oskel");
    EXPECT_EQ(korva::platform::GbkToUtf8(description),
              "提供了托管代码与 ASP.NET 的支持。模块最低所需 .NET Framework 版本：4.0.30319。");
    EXPECT_EQ(korva::platform::GbkToUtf8(texts::kUncaught), "发生未捕获的异常。");
    EXPECT_NE(korva::platform::GbkToUtf8(texts::kErrorPageBefore)
                  .find("<title>ASP.NET 插件错误</title></head><body><h1>ASP.NET "
                        "插件错误</h1><p>异常信息：</p><pre>"),
              std::string::npos);
}

TEST_F(BridgeTest, InitialisationRecordsTheAspNetKeysAndTheCompileDirectory) {
    reg::Registry r(w().registry);
    const std::string aspnet = reg::KeyPath(reg::kLocalMachine, "Software\\Microsoft\\ASP.NET");
    const std::string version = aspnet + "\\4.0.30319.0";
    ASSERT_TRUE(r.KeyExists(version));
    const std::string runtime = (w().framework / "v4.0.30319").string();
    EXPECT_EQ(r.GetText(version, "Path"), runtime);
    EXPECT_EQ(r.GetText(version, "DllFullPath"), runtime + "/aspnet_isapi.so");
    // rfind with position 0 only tests for a prefix, so RootVer must begin with "4.0.30319.".
    EXPECT_EQ(r.GetText(aspnet, "RootVer").value_or("").rfind("4.0.30319.", 0), 0u);

    // ASP.NET compiles under the server's own directory, not the system's,
    // each site apart: <temp>/korva-<server>/site-<n>/<user>-temp-aspnet-<i>.
    ASSERT_EQ(Serve(Get(w().site1, 1, "/Default.aspx")).response.status, 200);
    // The compile directory lies inside the runtime directory named by the registry; after one
    // request to site 1 exactly one "-temp-aspnet-" entry must exist, under a korva- directory and
    // a site-1 subdirectory.
    const fs::path temp = w().framework / "v4.0.30319" / "Temporary ASP.NET Files";
    ASSERT_TRUE(fs::is_directory(temp));
    std::vector<std::string> compiled;
    // Paths are kept relative to the compile root, so the prefix and "/site-1/" checks below see
    // the layout from the top.
    for (const auto& e : fs::recursive_directory_iterator(temp)) {
        const std::string rel = fs::relative(e.path(), temp).string();
        if (e.path().filename().string().find("-temp-aspnet-") != std::string::npos)
            compiled.push_back(rel);
    }
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_EQ(compiled[0].rfind("korva-", 0), 0u) << compiled[0];
    EXPECT_NE(compiled[0].find("/site-1/"), std::string::npos) << compiled[0];
}

TEST_F(BridgeTest, RendersAPageWithItsRequest) {
    const Outcome o = Serve(Get(w().site1, 1, "/Default.aspx", "q=hello"));
    const Response& r = o.response;
    // A normal page: Korva_PluginProc answers 1, and the module sent one head and ended the
    // response once.
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(o.heads, 1);
    EXPECT_EQ(o.finishes, 1);
    EXPECT_EQ(Field(r.body, "query"), "hello");
    EXPECT_NE(r.Header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_EQ(r.Header("X-AspNet-Version"), "4.0.30319");
    // Paths of the application other than the request's own lie under its root.
    EXPECT_EQ(Field(r.body, "config-file"), (w().site1 / "Web.config").string());
}

// Hosts put the query into REQUEST_URI or leave it to QUERY_STRING alone;
// RawUrl carries it once either way.
TEST_F(BridgeTest, RawUrlHasTheQueryOnceWhateverRequestUriHolds) {
    struct Case {
        // The case table covers a host that leaves the query out of REQUEST_URI, one that puts it
        // in, and a request with no query at all.
        std::string request_uri;  // empty: the host's own (the path)
        std::string query;
        std::string raw_url;
    };
    const Case cases[] = {
        {"", "id=7&x=a%20b", "/Echo.aspx?id=7&x=a%20b"},
        {"/Echo.aspx?id=7&x=a%20b", "id=7&x=a%20b", "/Echo.aspx?id=7&x=a%20b"},
        {"", "", "/Echo.aspx"},
    };
    for (const Case& c : cases) {
        TestRequest request = Get(w().site1, 1, "/Echo.aspx", c.query);
        // Only the second case overrides REQUEST_URI; the other two keep the value the host built
        // from the path alone.
        if (!c.request_uri.empty()) request.extra_vars.emplace_back("REQUEST_URI", c.request_uri);
        const Response r = Serve(request).response;
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Field(r.body, "raw-url"), c.raw_url) << c.request_uri;
        EXPECT_EQ(Field(r.body, "path"), "/Echo.aspx") << c.request_uri;
        // With no query the page finds no id, and the field is empty rather than missing.
        EXPECT_EQ(Field(r.body, "id"), c.query.empty() ? "" : "7") << c.request_uri;
    }
}

TEST_F(BridgeTest, EachSiteHasItsOwnApplicationAndKeepsIt) {
    // The order is site1, site2, site1 again: application names differ between the sites and match
    // for the two site1 requests, and hits growing by one shows site1's application kept its
    // state.
    const Response a1 = Serve(Get(w().site1, 1, "/Default.aspx")).response;
    const Response b1 = Serve(Get(w().site2, 2, "/Default.aspx")).response;
    const Response a2 = Serve(Get(w().site1, 1, "/Default.aspx")).response;
    ASSERT_EQ(a1.status, 200) << a1.body;
    ASSERT_EQ(b1.status, 200) << b1.body;
    ASSERT_EQ(a2.status, 200) << a2.body;
    EXPECT_NE(Field(a1.body, "application"), Field(b1.body, "application"));
    EXPECT_EQ(Field(a1.body, "application"), Field(a2.body, "application"));
    EXPECT_EQ(std::stoi(Field(a2.body, "hits")), std::stoi(Field(a1.body, "hits")) + 1);
    // A directory with a Chinese name reaches ASP.NET intact.
    EXPECT_EQ(Field(b1.body, "site-root"), w().site2.string() + "/");
}

TEST_F(BridgeTest, PostedFormFieldsAndRequestHeadersReachThePage) {
    TestRequest post = Get(w().site1, 1, "/Default.aspx");
    post.info.method = "POST";
    post.info.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                         {"X-Forwarded-For", "203.0.113.7"}};
    // The posted name is percent-encoded UTF-8 and the page must report it decoded; the body's
    // length reaches the page through Content-Length, which Serve sets.
    post.body = "name=Korva+%E6%B5%8B%E8%AF%95&other=1";
    const Response r = Serve(post).response;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "name"), "Korva 测试");
    EXPECT_EQ(Field(r.body, "forwarded"), "203.0.113.7");
    EXPECT_EQ(Field(r.body, "forwarded-header"), "203.0.113.7");
}

TEST_F(BridgeTest, StaticFilesGoOutInPiecesOf64KiB) {
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 251);
    Write(w().site1 / "big.bin", content);
    const Outcome o = Serve(Get(w().site1, 1, "/big.bin"));
    ASSERT_EQ(o.response.status, 200) << o.response.body.substr(0, 2000);
    EXPECT_TRUE(o.response.body == content);
    // 200000 = 3 × 65536 + 3392, so three full 64 KiB pieces are written and then the remainder.
    EXPECT_EQ(o.writes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
}

TEST_F(BridgeTest, ByteRangeResponsesLeaveTheirDateLinesOut) {
    const Response ranges = Serve(Get(w().site1, 1, "/Ranges.ashx", "ranges=bytes")).response;
    ASSERT_EQ(ranges.status, 200) << ranges.body;
    // With ranges=bytes none of the three header lines may appear; with ranges=none the same
    // handler keeps all three.
    for (const char* dropped : {"Accept-Ranges", "Expires", "Last-Modified"})
        EXPECT_EQ(ranges.Header(dropped), "") << dropped;
    EXPECT_EQ(ranges.body, "ranged");

    const Response plain = Serve(Get(w().site1, 1, "/Ranges.ashx", "ranges=none")).response;
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.Header("Accept-Ranges"), "none");
    EXPECT_NE(plain.Header("Expires"), "");
    EXPECT_NE(plain.Header("Last-Modified"), "");
}

TEST_F(BridgeTest, AResponseWithoutBodyStillHasItsHeadersAndEnd) {
    // A 204 with no body writes still gets exactly one head and one finish, so the response is
    // ended even though no body write happened.
    const Outcome o = Serve(Get(w().site1, 1, "/Empty.ashx"));
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.response.status, 204) << o.response.body;
    EXPECT_EQ(o.heads, 1);
    EXPECT_EQ(o.finishes, 1);
    EXPECT_EQ(o.response.body, "");
}

TEST_F(BridgeTest, ApplicationErrorsAreAspNetsOwnResponses) {
    // A page exception, a compile error and a missing page each come back as ASP.NET's own answer,
    // not the module's error page, and each is ended once.
    const Outcome thrown = Serve(Get(w().site1, 1, "/Throw.aspx"));
    EXPECT_EQ(thrown.response.status, 500);
    EXPECT_FALSE(IsModuleErrorPage(thrown.response));
    EXPECT_NE(thrown.response.body.find("thrown-by-the-page"), std::string::npos);
    EXPECT_EQ(thrown.finishes, 1);

    const Outcome broken = Serve(Get(w().site1, 1, "/Broken.aspx"));
    EXPECT_EQ(broken.response.status, 500);
    EXPECT_FALSE(IsModuleErrorPage(broken.response));
    EXPECT_NE(broken.response.body.find("CS1525"), std::string::npos) << broken.response.body;
    EXPECT_EQ(broken.finishes, 1);

    const Outcome missing = Serve(Get(w().site1, 1, "/Nowhere.aspx"));
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.finishes, 1);

    // The application is still there for the next request.
    EXPECT_EQ(Serve(Get(w().site1, 1, "/Default.aspx")).response.status, 200);
}

TEST_F(BridgeTest, ARequestWithoutASiteNumberGetsTheModulesErrorPage) {
    // An empty, a non-numeric and an out-of-range site number: each makes the module send its own
    // error page naming INSTANCE_ID, answer 0 and log a FormatException.
    for (const char* id : {"", "abc", "99999999999"}) {
        SCOPED_TRACE(id);
        // Clears the host's records first, so log.back() below is the line logged for this
        // request.
        w().host.ClearRecords();
        TestRequest r = Get(w().site1, 1, "/Default.aspx");
        r.extra_vars = {{"INSTANCE_ID", id}};
        const Outcome o = Serve(r);
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(IsModuleErrorPage(o.response)) << o.response.status;
        EXPECT_EQ(o.heads, 1);
        EXPECT_EQ(o.finishes, 1);
        const std::string page = korva::platform::GbkToUtf8(o.response.body);
        EXPECT_NE(page.find("<h1>ASP.NET 插件错误</h1><p>异常信息：</p><pre>"), std::string::npos);
        EXPECT_NE(page.find("INSTANCE_ID"), std::string::npos);
        const auto log = w().host.log();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("FormatException"), std::string::npos) << log.back();
    }
}

TEST_F(BridgeTest, AChangedWebConfigUnloadsTheApplicationOnce) {
    const fs::path site = NewSite("site3");
    const Response first = Serve(Get(site, 3, "/Default.aspx")).response;
    ASSERT_EQ(first.status, 200) << first.body;

    std::string config = Read(site / "Web.config");
    Write(site / "Web.config", config + "<!-- changed -->\n");

    // ASP.NET unloads the application on its own time; until it has, the old
    // one still answers.
    Outcome unloaded;
    // ASP.NET notices the changed file on its own time, so the site is asked every 200 ms for up
    // to 60 s until it stops answering 200.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        unloaded = Serve(Get(site, 3, "/Default.aspx"));
        if (unloaded.response.status != 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The first answer that is not 200 must be the module's page naming the unloaded site's
    // directory, not an ASP.NET error.
    ASSERT_TRUE(IsModuleErrorPage(unloaded.response)) << unloaded.response.status;
    EXPECT_EQ(unloaded.result, 0);
    EXPECT_EQ(unloaded.finishes, 1);
    const std::string page = korva::platform::GbkToUtf8(unloaded.response.body);
    EXPECT_NE(page.find("由于 Web.config 文件可能被更新，或发生了其他错误，应用程序域已经卸载。"
                        "请尝试刷新重新加载。\r\n目录：" +
                        site.string() + "</pre>"),
              std::string::npos)
        << page;

    // The request after that page starts a new application: a different name and a hit count back
    // at 1.
    const Response again = Serve(Get(site, 3, "/Default.aspx")).response;
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(Field(again.body, "application"), Field(first.body, "application"));
    EXPECT_EQ(Field(again.body, "hits"), "1");
    // Other sites were not touched.
    EXPECT_EQ(Serve(Get(w().site1, 1, "/Default.aspx")).response.status, 200);
}

TEST_F(BridgeTest, ManyThreadsWhileWebConfigChanges) {
    const fs::path site = NewSite("site4");
    ASSERT_EQ(Serve(Get(site, 4, "/Default.aspx")).response.status, 200);
    std::atomic<int> ok{0}, unloaded{0}, other{0}, unfinished{0};
    std::atomic<bool> stop{false};
    // Rewrites Web.config three times, 700 ms apart, while the clients run; it stops early once
    // the clients are done.
    std::thread editor([&] {
        const std::string config = Read(site / "Web.config");
        for (int i = 0; i < 3 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            Write(site / "Web.config", config + "<!-- edit " + std::to_string(i) + " -->\n");
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                // (t + i) % 2 alternates each thread between site4 and another site; threads with
                // t % 4 == 1 (1 and 5) use site2, the rest site1.
                const bool own = (t + i) % 2 == 0;
                const Outcome o = own ? Serve(Get(site, 4, "/Default.aspx"))
                                      : Serve(Get(t % 4 == 1 ? w().site2 : w().site1,
                                                  t % 4 == 1 ? 2 : 1, "/Default.aspx"));
                if (o.finishes != 1) ++unfinished;
                if (o.response.status == 200)
                    ++ok;
                else if (IsModuleErrorPage(o.response))
                    ++unloaded;
                else
                    ++other;
                // A failed answer from another site counts as other even when it is the module's
                // page, so only site4 may answer with that page.
                if (!own && o.response.status != 200) ++other;  // other sites keep serving
            }
        });
    }
    for (auto& c : clients) c.join();
    stop = true;
    editor.join();
    // No request may be left unended; requests may only succeed or get the module's page, and at
    // least one must succeed.
    EXPECT_EQ(unfinished, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, 0);
    // Once the edits have settled, the site serves again.
    Outcome last;
    // Up to 100 tries 200 ms apart, about 20 s, for the site to serve again once the edits stop.
    for (int i = 0; i < 100; ++i) {
        last = Serve(Get(site, 4, "/Default.aspx"));
        if (last.response.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(last.response.status, 200);
}

}  // namespace
