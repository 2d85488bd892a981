// isapi_bridge end to end: the real korvad on a temporary server root and a
// free loopback port, the real module and the sample extensions, driven by
// curl. korvad is told its root with --root; the module finds ISAPI.ini
// through KORVA_ROOT, since korvad itself does not live in that root.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/korvad_harness.h"

namespace {

namespace fs = std::filesystem;
using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

// Each test gets its own temporary root with logs, MIME types, a default host and a WebRoot. The
// test writes ISAPI.ini, then Start writes Korva.ini and launches korvad, and Stop ends it.
class IsapiEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        temp_.MakeDirs("Logs");
        temp_.CopyBundled("Config/MimeTypes.ini");
        WriteFile(root_ + "/Hosts/default.ini",
                  korva::testing::SiteIni({.port = port_, .doc_root = root_ + "/WebRoot"}));
        WriteFile(root_ + "/WebRoot/index.html", "index\n");
    }

    // Korva.ini routes each file extension in `extensions` to isapi_bridge.
    void Start(const std::vector<std::string>& extensions) {
        // Builds "Enabled=a,b" and then one "ext=isapi" line per extension, so every listed
        // extension goes to the isapi plugin.
        std::string handlers = "Enabled=";
        for (std::size_t i = 0; i < extensions.size(); ++i)
            handlers += (i ? "," : "") + extensions[i];
        handlers += "\r\n";
        for (const auto& e : extensions) handlers += e + "=isapi\r\n";
        WriteFile(
            root_ + "/Config/Korva.ini",
            "[Settings]\r\nMaxConn=200\r\nWriteAccessLog=False\r\n[Plugins]\r\nEnabled=isapi\r\n"
            "isapi=" +
                std::string(KORVA_ROOT_OUT) +
                "/Plugins/isapi_bridge.so\r\n"
                "[HandlerMap]\r\n" +
                handlers);
        // KORVA_ROOT is passed in korvad's environment so the module reads this root's ISAPI.ini.
        // The test waits for the port only when the process started.
        if (korvad_.Start(root_, {}, {{"KORVA_ROOT", root_}})) korvad_.WaitListening(port_);
    }

    // SIGTERM; the exit status, -1 when it had to be killed.
    int Stop() { return korvad_.Stop(); }

    void WriteIsapiIni(const std::string& text) { WriteFile(root_ + "/Plugins/ISAPI.ini", text); }

    // Only a transfer that curl completed counts: half an answer is none.
    Reply Curl(const std::string& path, const std::string& options = "") {
        Reply reply = korva::testing::Fetch(korva::testing::LocalUrl(port_, path), options);
        // A failed transfer becomes an empty Reply, so its status and body checks fail.
        if (reply.curl_exit != 0) return Reply{};
        return reply;
    }

    korva::testing::TempRoot temp_{"isapi-e2e"};
    // root_ is set from temp_ and so must stay declared after it; members are initialised in
    // declaration order.
    const std::string root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
};

const std::string kExamples = KORVA_ROOT_OUT "/Plugins/isapi";

TEST_F(IsapiEndToEndTest, SampleExtensionsAnswerThroughKorvad) {
    // bad.so is enabled first, so its load failure must not stop the extensions after it. The
    // "dll" handler points at it, so /x.dll finds no loaded extension and gets a 500.
    WriteFile(root_ + "/Plugins/bad.so", "not a library\n");
    WriteIsapiIni("[ISAPI]\r\nEnabled=bad,hello,echo,redirect,mapurl\r\nbad=" + root_ +
                  "/Plugins/bad.so\r\nhello=" + kExamples + "/hello.so\r\necho=" + kExamples +
                  "/echo.so\r\nredirect=" + kExamples + "/redirect.so\r\nmapurl=" + kExamples +
                  "/mapurl.so\r\n[Handlers]\r\nEnabled=hello,echo,redirect,mapurl,dll\r\n"
                  "hello=hello\r\necho=echo\r\nredirect=redirect\r\nmapurl=mapurl\r\ndll=bad\r\n");
    Start({"hello", "echo", "redirect", "mapurl", "dll"});

    // The upper-case ".HELLO" is lowered before the [Handlers] lookup and so reaches the hello
    // extension.
    Reply hello = Curl("/app/Start.HELLO?name=korva");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.headers["content-type"], "text/plain");
    EXPECT_NE(hello.body.find("Hello from ISAPI!\r\n"), std::string::npos) << hello.body;
    EXPECT_NE(hello.body.find("Path info: /app/Start.HELLO\r\nQuery: name=korva\r\n"),
              std::string::npos)
        << hello.body;

    std::string payload;
    // 7919 is odd, so (i * 7919) & 0xff runs through all 256 byte values. The 300000 bytes also
    // take many 4096-byte ReadClient rounds in echo.
    for (int i = 0; payload.size() < 300000; ++i) payload += static_cast<char>((i * 7919) & 0xff);
    WriteFile(root_ + "/payload.bin", payload);
    Reply echo = Curl("/x.echo", "-H 'Content-Type: application/x-test' --data-binary @" +
                                     Quote(root_ + "/payload.bin"));
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.headers["content-type"], "application/x-test");
    // A plain == with the size as the message avoids printing 300000 bytes on failure.
    EXPECT_TRUE(echo.body == payload) << echo.body.size() << " bytes back";

    Reply redirect = Curl("/x.redirect?/app/Start.hello");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.headers["location"], "/app/Start.hello");

    Reply mapped = Curl("/x.mapurl?/img/logo.png");
    // The URL maps below the site's doc_root, root_ + "/WebRoot".
    EXPECT_EQ(mapped.body, root_ + "/WebRoot/img/logo.png\r\n");

    Reply none = Curl("/x.dll");
    EXPECT_EQ(none.status, 500);
    EXPECT_NE(none.body.find("<li>No ISAPI extension to handle the 'dll' request</li>"),
              std::string::npos);

    // The logs are read only after korvad has exited.
    EXPECT_EQ(Stop(), 0);
    // The load failure must appear both in error.log and as a console line (two tabs, CRLF) in
    // stdout.txt.
    EXPECT_NE(ReadFile(root_ + "/Logs/error.log").find("ISAPI: Failed to load extension: bad"),
              std::string::npos);
    EXPECT_NE(
        ReadFile(root_ + "/Logs/stdout.txt").find("\t\tISAPI: Failed to load extension: bad\r\n"),
        std::string::npos);
}

TEST_F(IsapiEndToEndTest, AsynchronousExtensionUnderConcurrentClients) {
    WriteIsapiIni("[ISAPI]\r\nEnabled=async\r\nasync=" + kExamples +
                  "/async.so\r\n[Handlers]\r\nEnabled=async\r\nasync=async\r\n");
    Start({"async"});
    // 8 clients each send 5 requests, so all 40 must succeed.
    constexpr int kClients = 8;
    constexpr int kEach = 5;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                Reply r = Curl("/work.async");
                good +=
                    r.status == 200 &&
                    r.body.starts_with("Answered asynchronously by the extension's worker thread.");
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kClients * kEach);
    // Shutting down terminates the extension, which joins its worker.
    EXPECT_EQ(Stop(), 0);
}

// Uses the bundled ISAPI.ini unchanged, with hello.so copied where that file expects it.
TEST_F(IsapiEndToEndTest, BundledConfigurationServesHello) {
    // The bundled ISAPI.ini names the library relative to the plugins directory.
    fs::create_directories(root_ + "/Plugins/isapi");
    fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/Plugins/ISAPI.ini",
                  root_ + "/Plugins/ISAPI.ini");
    fs::copy_file(kExamples + "/hello.so", root_ + "/Plugins/isapi/hello.so");
    Start({"so"});
    Reply r = Curl("/hello.so");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("Hello from ISAPI!\r\n")) << r.body;
    EXPECT_EQ(Stop(), 0);
    // Any "ISAPI:" line in error.log would mean a load failure.
    EXPECT_EQ(ReadFile(root_ + "/Logs/error.log").find("ISAPI:"), std::string::npos);
}

}  // namespace
