// ASP.NET end to end: korvad on a temporary server root with five sites, the
// real aspnet_loader forwarding to the real aspnet_bridge, and curl as the
// client. One server (and so one Mono runtime) serves every test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "host/testing/korvad_harness.h"
#include "platform/codepage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

// Members in this order: korvad stops before its root is removed.
struct Server {
    korva::testing::TempRoot temp{"korva-aspnet-e2e"};
    // Copied from temp when Server is built, so it names the same temporary directory for the
    // whole run.
    fs::path root = temp.dir();
    static constexpr int kSites = 5;
    // One port per site, indexed 0 to 4 for sites a to e, filled in by SetUp.
    int ports[kSites] = {};
    korva::testing::KorvadProcess korvad;
};
Server* g_server = nullptr;

// The compile root inside the framework directory that the registry file below names.
fs::path CompileRoot() {
    return g_server->root / "Framework/v4.0.30319/Temporary ASP.NET Files";
}
fs::path OtherServersFile() {
    // A compile directory with the korva- prefix but another server's name; this server must leave
    // it alone.
    return CompileRoot() / "korva-00112233445566ff/site-1/www-temp-aspnet-0/1a2b3c/App_Web_x.dll";
}
fs::path EarlierReleasesFile() {
    // A compile directory without the korva- prefix, directly under the compile root; it must
    // survive as well.
    return CompileRoot() / "www-temp-aspnet-0/4d5e6f/App_Web_y.dll";
}

class KorvadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_server = new Server;
        Server& s = *g_server;
        ASSERT_FALSE(s.root.empty());
        const std::string plugins = std::string(KORVA_ROOT_OUT) + "/Plugins";
        // The handler map sends aspx, ashx, bin and js to aspnet_loader, so big.bin and the client
        // script go through ASP.NET rather than korvad's own file serving.
        WriteFile(s.root / "Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nLimitBodySize=8192\r\nWriteAccessLog=False\r\n"
                  "[Plugins]\r\nEnabled=aspnet_loader\r\naspnet_loader=" +
                      plugins +
                      "/aspnet_loader.so\r\n"
                      "[HandlerMap]\r\nEnabled=aspx,ashx,bin,js\r\naspx=aspnet_loader\r\n"
                      "ashx=aspnet_loader\r\nbin=aspnet_loader\r\njs=aspnet_loader\r\n");
        s.temp.CopyBundled("Config/MimeTypes.ini");
        s.temp.MakeDirs("Logs");
        const char* sites[] = {"a", "b", "c", "d", "e"};
        for (int i = 0; i < Server::kSites; ++i) {
            // Each site gets a free port, its own copy of the test site and a host file naming
            // Default.aspx as the default page, which Curl(1, "/") relies on.
            s.ports[i] = korva::testing::FreePort();
            const fs::path doc = s.root / (std::string("Site-") + sites[i]);
            fs::create_directories(doc);
            fs::copy(ASPNET_TEST_SITE, doc, fs::copy_options::recursive);
            WriteFile(s.root / "Hosts" / (std::string(sites[i]) + ".ini"),
                      korva::testing::SiteIni({.port = s.ports[i],
                                               .doc_root = doc.string(),
                                               .default_pages = "Default.aspx"}));
        }
        // The registry as the setup step writes it, for this root.
        const std::string framework = (s.root / "Framework").string();
        // The same setup keys as the in-memory tests use, written straight into the registry
        // file's text form.
        WriteFile(
            s.root / "Config/Registry.ini",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\n"
            "Install=dword:00000001\r\nInstallPath=sz:" +
                framework +
                "/v4.0.30319/\r\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework]\r\n"
                "InstallRoot=sz:" +
                framework + "/\r\n");

        // Compiled pages of another server whose registry names the same
        // install root, and of this bridge's earlier releases.
        WriteFile(OtherServersFile(), "another server's compiled page");
        WriteFile(EarlierReleasesFile(), "an earlier release's compiled page");
        // A client script file as the framework ships it.
        WriteFile(s.root / "Framework/asp.netclientfiles/korva.js", "// client script\n");

        // The registry path reaches korvad only through its environment; waiting is skipped when
        // the start fails.
        if (s.korvad.Start(s.root.string(), {},
                           {{"KORVA_REGISTRY", (s.root / "Config/Registry.ini").string()}}))
            s.korvad.WaitListening(s.ports[Server::kSites - 1], 30s);  // the last site, so all
    }
    void TearDown() override {
        // Deleting Server stops korvad and then removes the temporary root, in the order its
        // members give.
        delete g_server;
        g_server = nullptr;
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new KorvadEnvironment);

Reply Curl(int site, const std::string& path, const std::string& options = "") {
    // Each request may take up to 120 s, room for starting the runtime and compiling a page.
    Reply r = korva::testing::Fetch(korva::testing::LocalUrl(g_server->ports[site], path), options,
                                    120s);
    // No answer at all: what korvad said about it, once.
    static bool told = false;
    if (r.status == 0 && !told) {
        told = true;
        ADD_FAILURE() << "no answer for " << path << ": " << r.curl_message << "\n"
                      << g_server->korvad.Output();
    }
    return r;
}

std::string Field(const std::string& body, const std::string& name) {
    const std::string key = "<p>" + name + ": ";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return "(missing)";
    const std::size_t from = at + key.size();
    return body.substr(from, body.find("</p>", from) - from);
}

// "abcde"[site] picks the site's letter, so site 2 gives Site-c.
fs::path DocRoot(int site) { return g_server->root / (std::string("Site-") + "abcde"[site]); }

bool IsModuleErrorPage(const Reply& r) {
    // The reply's header names are lowercase; count guards at() against a missing header.
    return r.status == 500 && r.headers.count("x-powered-by") &&
           r.headers.at("x-powered-by") == "Korva ASP.NET";
}

// The module's error page whose body, converted from GBK, holds the unloaded message followed by
// the site's own directory.
bool IsUnloadedPage(const Reply& r, int site) {
    return IsModuleErrorPage(r) &&
           korva::platform::GbkToUtf8(r.body).find(
               "应用程序域已经卸载。请尝试刷新重新加载。\r\n目录：" + DocRoot(site).string()) !=
               std::string::npos;
}

// korvad's resident set in KiB, from /proc.
long ResidentKiB() {
    // Reads the VmRSS line of korvad's /proc status; strtol skips the spaces after the
    // six-character "VmRSS:" label, so "VmRSS:   51200 kB" gives 51200, and -1 comes back when
    // there is no such line.
    const std::string status =
        ReadFile("/proc/" + std::to_string(g_server->korvad.pid()) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

std::string ErrorLog() { return ReadFile(g_server->root / "Logs/error.log"); }

class AspNetE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_server, nullptr);
        // Each test fails at once when korvad could not be started.
        ASSERT_GT(g_server->korvad.pid(), 0);
    }
};

TEST_F(AspNetE2eTest, PagesOfTwoSitesRunInTwoApplications) {
    Reply a1 = Curl(0, "/Default.aspx?q=one");
    ASSERT_EQ(a1.status, 200) << a1.body << ReadFile(g_server->root / "Logs/stdout.txt");
    EXPECT_EQ(Field(a1.body, "query"), "one");
    EXPECT_EQ(Field(a1.body, "site-root"), DocRoot(0).string() + "/");
    // "/" is served by the default page from the site's host file.
    Reply b1 = Curl(1, "/");  // the default page
    ASSERT_EQ(b1.status, 200) << b1.body;
    EXPECT_EQ(Field(b1.body, "site-root"), DocRoot(1).string() + "/");
    Reply a2 = Curl(0, "/Default.aspx");
    ASSERT_EQ(a2.status, 200) << a2.body;
    EXPECT_NE(Field(a1.body, "application"), Field(b1.body, "application"));
    EXPECT_EQ(Field(a1.body, "application"), Field(a2.body, "application"));
}

TEST_F(AspNetE2eTest, FormFieldsAndRequestHeadersReachThePage) {
    Reply r =
        Curl(0, "/Default.aspx",
             "-d " + Quote("name=Korva+Web&x=1") + " -H " + Quote("X-Forwarded-For: 198.51.100.9"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "name"), "Korva Web");
    EXPECT_EQ(Field(r.body, "forwarded"), "198.51.100.9");
}

TEST_F(AspNetE2eTest, ALargeStaticFileGoesThroughTheApplication) {
    std::string content(200000, '\0');
    // The i % 253 pattern does not line up with 256-byte boundaries, so a shifted or repeated
    // piece shows.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    WriteFile(DocRoot(0) / "big.bin", content);
    Reply r = Curl(0, "/big.bin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["x-aspnet-version"], "4.0.30319");  // ASP.NET, not korvad's file server
    EXPECT_TRUE(r.body == content) << r.body.size();
}

TEST_F(AspNetE2eTest, ACompileErrorIsAspNetsOwnErrorResponse) {
    Reply r = Curl(0, "/Broken.aspx");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("CS1525"), std::string::npos) << r.body;
    // No X-Powered-By header, so the 500 is ASP.NET's compile error page rather than the module's.
    EXPECT_EQ(r.headers.count("x-powered-by"), 0u);
    EXPECT_EQ(Curl(0, "/Default.aspx").status, 200);
}

TEST_F(AspNetE2eTest, AChangedWebConfigGivesTheUnloadedPageThenANewApplication) {
    Reply first = Curl(2, "/Default.aspx");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string config = ReadFile(DocRoot(2) / "Web.config");
    Reply unloaded;
    // Up to 300 tries 200 ms apart; Web.config is rewritten at i = 0 and every 25th try after it,
    // about every 5 s.
    for (int i = 0; i < 300; ++i) {
        // The runtime's file watcher can miss a change made while it is
        // still settling on a busy machine; touching again is what an
        // administrator would do, and the page under test is the same.
        if (i % 25 == 0)
            WriteFile(DocRoot(2) / "Web.config",
                      config + "<!-- touched " + std::to_string(i) + " -->\n");
        unloaded = Curl(2, "/Default.aspx");
        if (unloaded.status != 200) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(unloaded.status, 500) << unloaded.body;
    EXPECT_EQ(unloaded.headers["x-powered-by"], "Korva ASP.NET");
    EXPECT_EQ(unloaded.headers["content-type"], "text/html; charset=gb2312");
    const std::string page = korva::platform::GbkToUtf8(unloaded.body);
    EXPECT_NE(page.find("应用程序域已经卸载。请尝试刷新重新加载。\r\n目录：" + DocRoot(2).string()),
              std::string::npos)
        << page;
    Reply again = Curl(2, "/Default.aspx");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(Field(again.body, "application"), Field(first.body, "application"));
    EXPECT_EQ(Curl(1, "/Default.aspx").status, 200);  // the other sites go on
}

TEST_F(AspNetE2eTest, ARequestRunningWhileWebConfigChangesGetsTheUnloadedPage) {
    constexpr int kSite = 3;
    // Compiled first, so that the request below is in the page when it sleeps.
    Reply warm = Curl(kSite, "/Sleep.aspx?ms=0");
    ASSERT_EQ(warm.status, 200) << warm.body;
    // A request that stays in the page for 60 s; the 1.5 s pause gives it time to get there before
    // Web.config changes.
    auto sleeper = std::async(std::launch::async, [] { return Curl(kSite, "/Sleep.aspx?ms=60000"); });
    std::this_thread::sleep_for(1500ms);
    const std::string config = ReadFile(DocRoot(kSite) / "Web.config");
    // Touched until the application goes, which ends the sleeper.
    for (int i = 0; i < 30 && sleeper.wait_for(2s) != std::future_status::ready; ++i)
        WriteFile(DocRoot(kSite) / "Web.config", config + "<!-- touched " + std::to_string(i) + " -->\n");
    const Reply r = sleeper.get();
    EXPECT_NE(r.status, 200) << "an application that was unloaded under a request answered it as done: "
                             << r.body;
    EXPECT_TRUE(IsUnloadedPage(r, kSite)) << r.status << " " << korva::platform::GbkToUtf8(r.body);
    // korvad's error log must name the page whose application went away under the request.
    EXPECT_NE(ErrorLog().find("was unloaded while a request for /Sleep.aspx"), std::string::npos)
        << ErrorLog();
    // A new application takes over.
    Reply next;
    // Up to 20 tries; every answer before the first 200 must be the unloaded page.
    for (int i = 0; i < 20; ++i) {
        next = Curl(kSite, "/Sleep.aspx?ms=0");
        if (next.status == 200) break;
        EXPECT_TRUE(IsUnloadedPage(next, kSite)) << next.status << " " << next.body;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_NE(next.body.find("slept: 0"), std::string::npos) << next.body;
}

TEST_F(AspNetE2eTest, ABrokenWebConfigCostsOneAttemptUntilItChanges) {
    constexpr int kSite = 4;
    const fs::path config = DocRoot(kSite) / "Web.config";
    const std::string good = ReadFile(config);
    // An unterminated configuration that ASP.NET cannot parse.
    WriteFile(config, "<?xml version=\"1.0\"?>\n<configuration><system.web>\n");
    Reply first = Curl(kSite, "/Default.aspx");
    ASSERT_TRUE(IsModuleErrorPage(first)) << first.status << " " << first.body;
    // Taken after the first failure, so the growth below covers only the 200 repeats.
    const long before = ResidentKiB();
    for (int i = 0; i < 200; ++i) {
        Reply r = Curl(kSite, "/Default.aspx");
        ASSERT_TRUE(IsModuleErrorPage(r)) << i << ": " << r.status << " " << r.body;
        // Each repeat gets the same body as the first, the failure remembered rather than tried
        // again.
        ASSERT_EQ(r.body, first.body) << i;  // the same remembered failure
    }
    const long broken = ResidentKiB();
    WriteFile(config, good);
    Reply fixed = Curl(kSite, "/Default.aspx");
    ASSERT_EQ(fixed.status, 200) << fixed.body;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Curl(kSite, "/Default.aspx").status, 200);
    const long after = ResidentKiB();
    std::printf("korvad RSS: %ld KiB after the first failure, %ld KiB after 200 more requests to "
                "the broken Web.config, %ld KiB after the fix and 50 requests\n",
                before, broken, after);
    // Records the growth as a property in the test report, beside the printed figures.
    RecordProperty("rss_kib_broken_growth", std::to_string(broken - before));
    // Each retry used to leave an application domain behind (about 2 MB a request).
    EXPECT_LT(broken - before, 64 * 1024);
}

TEST_F(AspNetE2eTest, RawUrlCarriesTheQuery) {
    Reply r = Curl(0, "/Echo.aspx?id=a%20b&x=1", "-H " + Quote("X-Check: yes"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "raw-url"), "/Echo.aspx?id=a%20b&x=1");
    EXPECT_EQ(Field(r.body, "path"), "/Echo.aspx");
    EXPECT_EQ(Field(r.body, "id"), "a b");
    // Url shows the query decoded, while raw-url above keeps it as sent.
    EXPECT_EQ(Field(r.body, "url"),
              "http://127.0.0.1:" + std::to_string(g_server->ports[0]) + "/Echo.aspx?id=a b&x=1");
    EXPECT_EQ(Field(r.body, "header"), "yes");
    Reply bare = Curl(0, "/Echo.aspx");
    EXPECT_EQ(Field(bare.body, "raw-url"), "/Echo.aspx");
}

TEST_F(AspNetE2eTest, ClientScriptFilesComeFromTheInstallPathAsSpelt) {
    // The aspnet_client path is answered from asp.netclientfiles under the framework directory,
    // where SetUp wrote korva.js.
    Reply r = Curl(1, "/aspnet_client/system_web/4_0_30319/korva.js");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "// client script\n");
}

// The runtime ends the process for an exception that no thread catches; with
// every site in one server, one application must not take the others down.
TEST_F(AspNetE2eTest, AFailingThreadOfAnApplicationLeavesTheServerRunning) {
    Reply r = Curl(0, "/StrayThread.aspx");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "started"), "yes");
    // Gives the page's thread time to fail before both sites are asked again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Curl(1, "/Default.aspx").status, 200);
    EXPECT_EQ(Curl(0, "/Default.aspx").status, 200);
}

// Last: by now every site has had its application created at least once, and
// the one of site c several times.
TEST_F(AspNetE2eTest, OnlyThisServersCompiledFilesAreCleared) {
    // Both foreign compile directories are still there with their content.
    EXPECT_EQ(ReadFile(OtherServersFile()), "another server's compiled page");
    EXPECT_EQ(ReadFile(EarlierReleasesFile()), "an earlier release's compiled page");
    int ours = 0;
    // Counts the korva- directories directly under the compile root other than the other server's;
    // exactly one must be left, even after site c's application was created several times.
    for (const auto& e : fs::directory_iterator(CompileRoot()))
        if (e.path().filename().string().rfind("korva-", 0) == 0 &&
            e.path() != OtherServersFile().parent_path().parent_path().parent_path().parent_path())
            ++ours;
    EXPECT_EQ(ours, 1);
}

}  // namespace
