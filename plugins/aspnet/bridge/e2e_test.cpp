// ASP.NET end to end: korvad on a temporary server root with two sites, the
// real aspnet_loader forwarding to the real aspnet_bridge, and curl as the
// client. One server (and so one Mono runtime) serves every test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
    fs::path root = temp.dir();
    int ports[3] = {0, 0, 0};
    korva::testing::KorvadProcess korvad;
};
Server* g_server = nullptr;

class KorvadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_server = new Server;
        Server& s = *g_server;
        ASSERT_FALSE(s.root.empty());
        const std::string plugins = std::string(KORVA_ROOT_OUT) + "/Plugins";
        WriteFile(s.root / "Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nLimitBodySize=8192\r\nWriteAccessLog=False\r\n"
                  "[Plugins]\r\nEnabled=aspnet_loader\r\naspnet_loader=" +
                      plugins +
                      "/aspnet_loader.so\r\n"
                      "[HandlerMap]\r\nEnabled=aspx,ashx,bin\r\naspx=aspnet_loader\r\n"
                      "ashx=aspnet_loader\r\nbin=aspnet_loader\r\n");
        s.temp.CopyBundled("Config/MimeTypes.ini");
        s.temp.MakeDirs("Logs");
        const char* sites[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i) {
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
        WriteFile(
            s.root / "Config/Registry.ini",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\n"
            "Install=dword:00000001\r\nInstallPath=sz:" +
                framework +
                "/v4.0.30319/\r\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework]\r\n"
                "InstallRoot=sz:" +
                framework + "/\r\n");

        if (s.korvad.Start(s.root.string(), {},
                           {{"KORVA_REGISTRY", (s.root / "Config/Registry.ini").string()}}))
            s.korvad.WaitListening(s.ports[2], 30s);  // the last site, so all of them
    }
    void TearDown() override {
        delete g_server;
        g_server = nullptr;
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new KorvadEnvironment);

Reply Curl(int site, const std::string& path, const std::string& options = "") {
    return korva::testing::Fetch(korva::testing::LocalUrl(g_server->ports[site], path), options,
                                 120s);
}

std::string Field(const std::string& body, const std::string& name) {
    const std::string key = "<p>" + name + ": ";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return "(missing)";
    const std::size_t from = at + key.size();
    return body.substr(from, body.find("</p>", from) - from);
}

fs::path DocRoot(int site) { return g_server->root / (std::string("Site-") + "abc"[site]); }

class AspNetE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_server, nullptr);
        ASSERT_GT(g_server->korvad.pid(), 0);
    }
};

TEST_F(AspNetE2eTest, PagesOfTwoSitesRunInTwoApplications) {
    Reply a1 = Curl(0, "/Default.aspx?q=one");
    ASSERT_EQ(a1.status, 200) << a1.body << ReadFile(g_server->root / "Logs/stdout.txt");
    EXPECT_EQ(Field(a1.body, "query"), "one");
    EXPECT_EQ(Field(a1.body, "site-root"), DocRoot(0).string() + "/");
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
    EXPECT_EQ(r.headers.count("x-powered-by"), 0u);
    EXPECT_EQ(Curl(0, "/Default.aspx").status, 200);
}

TEST_F(AspNetE2eTest, AChangedWebConfigGivesTheUnloadedPageThenANewApplication) {
    Reply first = Curl(2, "/Default.aspx");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string config = ReadFile(DocRoot(2) / "Web.config");
    Reply unloaded;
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

}  // namespace
