// korvad over TLS as a real browser meets it: headless Chromium loads a page
// with a stylesheet and a background image from a TLS site and takes a
// screenshot. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/testing/korvad_harness.h"

namespace {

using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;

// The protocol the access log must show for Chromium's requests: korvad
// offers h2 in ALPN and Chromium then always takes it. Empty would take
// HTTP/1.1 or HTTP/2.0 (for a korvad built without h2).
const std::string kExpectedProtocol = "HTTP/2.0";

// What sh's `command -v` finds for `program`, or empty.
std::string FindProgram(const std::string& program) {
    FILE* p = popen(("command -v " + Quote(program) + " 2>/dev/null").c_str(), "r");
    if (!p) return "";
    char line[512] = {};
    std::string path;
    if (std::fgets(line, sizeof line, p)) path = line;
    pclose(p);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}

// Runs `command` through sh and returns what it printed on stdout and stderr.
std::string RunShell(const std::string& command, int* status) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    if (!p) {
        *status = -1;
        return out;
    }
    char chunk[1024];
    while (std::fgets(chunk, sizeof chunk, p)) out += chunk;
    *status = pclose(p);
    return out;
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

TEST(BrowserTest, ChromiumLoadsATlsSitePageWithItsStylesheetAndImage) {
    const std::string chromium = FindProgram("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";

    korva::testing::TempRoot temp("korvad-browser");
    const std::string root = temp.dir();
    temp.MakeDirs("Plugins");
    temp.MakeDirs("Logs");
    temp.CopyBundled("Config/MimeTypes.ini");
    const std::string cert = root + "/certs/localhost.crt";
    const std::string key = root + "/certs/localhost.key";
    temp.MakeDirs("certs");
    int status = 0;
    const std::string made = RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 2 "
        "-subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
            Quote(key) + " -out " + Quote(cert),
        &status);
    ASSERT_EQ(status, 0) << made;

    // The image is reached only through the stylesheet and only when the
    // element it paints is laid out, so its request shows the page was
    // rendered and not just fetched.
    WriteFile(root + "/Site/index.html",
              "<!DOCTYPE html>\n<html><head><title>korvad over TLS</title>"
              "<link rel=\"stylesheet\" href=\"/style.css\"></head>\n"
              "<body><h1>korvad over TLS</h1><div class=\"mark\"></div></body></html>\n");
    WriteFile(root + "/Site/style.css",
              "body { background: #1d5f8a; color: white; font-family: sans-serif; }\n"
              ".mark { width: 200px; height: 100px; background: url(/mark.svg); }\n");
    WriteFile(root + "/Site/mark.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
              "<rect width=\"10\" height=\"10\" fill=\"orange\"/></svg>\n");

    const int port = korva::testing::FreePort();
    WriteFile(root + "/Config/Korva.ini",
              "[Settings]\r\nMaxConn=100\r\nWriteAccessLog=True\r\n[SSL]\r\n"
              "Enabled=Local\r\n[Local]\r\nFile=" +
                  cert + "\r\nCA=" + cert + "\r\nKeyFile=" + key + "\r\nKeyPassword=\r\n");
    WriteFile(root + "/Hosts/site.ini", korva::testing::SiteIni({.authority = "*",
                                                                 .port = port,
                                                                 .doc_root = root + "/Site",
                                                                 .default_pages = "index.html",
                                                                 .run_level = "static"}) +
                                            "use_ssl=1\r\nssl_section=Local\r\n");
    korva::testing::KorvadProcess korvad;
    ASSERT_TRUE(korvad.Start(root));
    ASSERT_TRUE(korvad.WaitListening(port));

    // The harness binds the site to 127.0.0.1; localhost is mapped there so
    // that Chromium does not try ::1 first. --no-sandbox: the tests may run
    // as root, where Chromium's sandbox refuses to start. Its crash reporter
    // writes under HOME whatever the profile directory, so HOME is ours too.
    const std::string shot = root + "/shot.png";
    const std::string home = root + "/home";
    const std::string command =
        "env HOME=" + Quote(home) + " XDG_CONFIG_HOME=" + Quote(home + "/.config") +
        " XDG_CACHE_HOME=" + Quote(home + "/.cache") + " timeout 120 " + Quote(chromium) +
        " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run"
        " --disable-background-networking --disable-component-update --disable-extensions"
        " --ignore-certificate-errors --host-resolver-rules='MAP localhost 127.0.0.1'"
        " --user-data-dir=" +
        Quote(root + "/chromium") + " --window-size=800,600 --screenshot=" + Quote(shot) +
        " https://localhost:" + std::to_string(port) + "/";
    const std::string said = RunShell(command, &status);

    const std::string png = ReadFile(shot);
    ASSERT_GE(png.size(), 24u) << "no screenshot; chromium exited with " << status << ":\n" << said;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(png, 16), 800u);
    EXPECT_EQ(BigEndian32(png, 20), 600u);
    EXPECT_GT(png.size(), 1000u) << "too small for a rendered page";
    EXPECT_LT(png.size(), 5u * 1024 * 1024);

    const std::string access = ReadFile(root + "/Logs/access.log");
    for (const std::string path : {"/", "/style.css", "/mark.svg"}) {
        SCOPED_TRACE(path);
        // "GET <path> <protocol>" <status> ...
        const std::string start = "\"GET " + path + " ";
        const std::size_t at = access.find(start);
        ASSERT_NE(at, std::string::npos) << access << "\nchromium:\n" << said;
        const std::size_t quote = access.find('"', at + start.size());
        ASSERT_NE(quote, std::string::npos) << access;
        const std::string protocol = access.substr(at + start.size(), quote - at - start.size());
        EXPECT_EQ(access.substr(quote + 1, 5), " 200 ") << access;
        if (kExpectedProtocol.empty()) {
            EXPECT_TRUE(protocol == "HTTP/1.1" || protocol == "HTTP/2.0") << protocol;
        } else {
            EXPECT_EQ(protocol, kExpectedProtocol);
        }
    }
    EXPECT_EQ(korvad.Stop(), 0) << korvad.Output();
}

}  // namespace
