// korvad over TLS, end to end: the real program with certificates made here,
// driven by curl (and nghttp for HTTP/2) as a browser would reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "host/testing/korvad_harness.h"
#include "host/testing/test_certificate.h"

namespace {

using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

// What a command prints on its standard output.
std::string Output(const std::string& command) {
    // Gathers the command's whole standard output; the "re" mode opens the pipe with its
    // descriptor close-on-exec, so later children do not inherit it, and if popen fails the result
    // is just empty.
    std::string out;
    if (FILE* p = popen(command.c_str(), "re")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        // pclose waits for the command to end; its exit status is dropped, since callers compare
        // only the captured text.
        pclose(p);
    }
    return out;
}

// A sanitizer's own bookkeeping grows with memory: figures mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Reads one field of /proc/PID/status, whose lines look like "VmRSS:    1234 kB". Searching for a
// newline before the key keeps it from matching the tail of a longer key. The offset key.size() +
// 2 skips that newline, the key and the colon, and atol then skips the blanks and stops at the
// unit. For "VmRSS" that is 7 characters. Gives -1 when the key is not found, and a key on the
// file's first line is never found.
long ProcStatus(pid_t pid, const std::string& key) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = text.find("\n" + key + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
}

// Defaults make a certificate valid from a day ago to 30 days ahead. ASSERT_TRUE here returns only
// from this helper, not from the calling test, and the name is streamed into the failure message.
void MakeCertificate(const std::string& name, const std::string& cert_path, const std::string& key_path,
                     long from_days = -1, long to_days = 30, const std::string& password = "") {
    ASSERT_TRUE(korva::testing::MakeCertificate(name, cert_path, key_path, from_days, to_days, password)) << name;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.MakeDirs("Plugins");
        temp_.MakeDirs("Logs");
        temp_.MakeDirs("certs");
        temp_.CopyBundled("Config/MimeTypes.ini");
        const std::string plugins = KORVA_TEST_PLUGINS;
        // The handler map sends the .vars and .readbody extensions to the test body plugin. Tests
        // that need another plugin replace plugins_ before Start.
        plugins_ = "[Plugins]\r\nEnabled=body\r\nbody=" + plugins + "/korvad_test_body.so\r\n"
                   "[HandlerMap]\r\nEnabled=vars,readbody\r\nvars=body\r\nreadbody=body\r\n";
        WriteFile(root_ + "/A/index.html", "site a\n");
        // These files stay empty: what a request for them returns comes from the handler, not from
        // the file.
        WriteFile(root_ + "/A/x.vars", "");
        WriteFile(root_ + "/A/x.readbody", "");
        WriteFile(root_ + "/B/index.html", "site b\n");
    }

    std::string Cert(const std::string& file) { return root_ + "/certs/" + file; }

    // A certificate section of [SSL]; empty values are left out.
    void AddCertificate(const std::string& section, const std::string& file, const std::string& ca,
                        const std::string& key, const std::string& password = "") {
        // Enabled keeps sections in the order they are added, separated by commas; for example
        // "Good" then "NoKey" gives "Good,NoKey".
        certificates_ += (certificates_.empty() ? "" : ",") + section;
        sections_ += "[" + section + "]\r\n";
        if (!file.empty()) sections_ += "File=" + file + "\r\n";
        if (!ca.empty()) sections_ += "CA=" + ca + "\r\n";
        if (!key.empty()) sections_ += "KeyFile=" + key + "\r\n";
        // KeyPassword is written even when empty, unlike the other keys.
        sections_ += "KeyPassword=" + password + "\r\n";
    }

    void AddSite(const std::string& file, const std::string& authority, int port, const std::string& doc_root,
                 const std::string& section) {
        std::string ini = korva::testing::SiteIni({.authority = authority,
                                                   .port = port,
                                                   .doc_root = root_ + "/" + doc_root,
                                                   .default_pages = "index.html",
                                                   .run_level = "exec"});
        // An empty section leaves the site as plain HTTP, which the mixed-port case relies on.
        if (!section.empty()) ini += "use_ssl=1\r\nssl_section=" + section + "\r\n";
        WriteFile(root_ + "/Hosts/" + file + ".ini", ini);
    }

    void Start(const korva::testing::KorvadProcess::Environment& env = {}) {
        // The [SSL] header is always written, even when no certificate was added and Enabled is
        // empty.
        WriteFile(root_ + "/Config/Korva.ini", "[Settings]\r\n" + settings_ + plugins_ + "[SSL]\r\nEnabled=" +
                                                   certificates_ + "\r\n" + sections_);
        // Waits for the port only when the process started; otherwise the failure shows in the
        // requests that follow.
        if (korvad_.Start(root_, {}, env)) korvad_.WaitListening(port_);
    }

    // One site "localhost" on port_ over TLS, document root A.
    void StartLocalhost(const korva::testing::KorvadProcess::Environment& env = {}) {
        // The certificate is made for "localhost" because Url always uses that name.
        MakeCertificate("localhost", Cert("l.crt"), Cert("l.key"));
        AddCertificate("Local", Cert("l.crt"), Cert("l.crt"), Cert("l.key"));
        AddSite("local", "*", port_, "A", "Local");
        Start(env);
    }

    std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(port_) + path; }

    // curl to https://NAME:PORT/PATH with NAME resolved to loopback.
    Reply Https(const std::string& name, const std::string& path, const std::string& options, int port = 0) {
        // A port of 0 means the fixture's own port.
        port = port ? port : port_;
        const std::string where = name + ":" + std::to_string(port);
        return korva::testing::Fetch("https://" + where + path,
                                     "--resolve " + Quote(where + ":127.0.0.1") + " " + options);
    }

    std::string ErrorLog() { return ReadFile(root_ + "/Logs/error.log"); }

    // How much korvad's resident memory (kB) grows with N clients of bench/clients.py's MODE.
    long MemoryFor(const std::string& mode, long n, const std::string& path = "/") {
        const std::string clients = std::string(KORVA_SOURCE_DIR) + "/bench/clients.py";
        const long before = ProcStatus(korvad_.pid(), "VmRSS");
        // "echo $$; exec" prints the shell's pid and then replaces the shell with python, so that
        // pid is the script's own and the kill below reaches it.
        FILE* p = popen(("echo $$; exec python3 " + Quote(clients) + " " + std::to_string(port_) + " " + mode + " " +
                         std::to_string(n) + " " + Quote(path) + " 2>&1")
                            .c_str(),
                        "r");
        if (!p) return -1;
        char line[256] = {};
        // The first line is the pid. The second line must say "connections open" before any
        // measuring starts.
        const pid_t pid = std::fgets(line, sizeof line, p) ? std::atoi(line) : 0;
        const bool open = pid > 0 && std::fgets(line, sizeof line, p) && std::strstr(line, "connections open");
        EXPECT_TRUE(open) << line;
        // Until korvad has taken them all in: its memory stops growing.
        long during = ProcStatus(korvad_.pid(), "VmRSS");
        // Samples every 100 ms until memory has not grown for 5 samples in a row, giving up after
        // 100 samples (10 s). `during` keeps the peak, so a dip never lowers the figure.
        for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long now = ProcStatus(korvad_.pid(), "VmRSS");
            still = now > during ? 0 : still + 1;
            during = std::max(during, now);
        }
        // Ending the script closes its connections; pclose then waits for it.
        if (pid > 0) kill(pid, SIGTERM);
        pclose(p);
        // Gives -1 when the script never announced its connections; callers check growth >= 0.
        return open ? during - before : -1;
    }

    korva::testing::TempRoot temp_{"korvad-tls"};
    const std::string root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
    // Memory tests raise MaxConn before Start so that all their connections are taken in.
    std::string settings_ = "MaxConn=100\r\n";
    std::string plugins_, certificates_, sections_;
};

TEST_F(TlsTest, ServesTls12And13OnlyAndTellsModules) {
    MakeCertificate("a.test", Cert("a.crt"), Cert("a.key"));
    AddCertificate("Site A", Cert("a.crt"), Cert("a.crt"), Cert("a.key"));
    AddSite("a", "*", port_, "A", "Site A");
    Start();
    const std::string trust = "--cacert " + Quote(Cert("a.crt"));
    for (const std::string version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        // --tlsv and --tls-max with the same version pin the handshake to exactly that version.
        Reply page = Https("a.test", "/", trust + " --tlsv" + version + " --tls-max " + version);
        EXPECT_EQ(page.status, 200) << page.curl_message;
        EXPECT_EQ(page.body, "site a\n");
        Reply vars = Https("a.test", "/x.vars", trust + " --tlsv" + version + " --tls-max " + version);
        EXPECT_NE(vars.body.find("HTTPS=on\n"), std::string::npos) << vars.body;
        EXPECT_NE(vars.body.find("SSL_PROTOCOL=TLSv" + version + "\n"), std::string::npos) << vars.body;
        EXPECT_NE(vars.body.find("SSL_CIPHER="), std::string::npos);
        // SSL_CIPHER must be present and also not empty.
        EXPECT_EQ(vars.body.find("SSL_CIPHER=\n"), std::string::npos) << "a cipher is named";
    }
    // Older protocols get no page.
    EXPECT_EQ(Https("a.test", "/", trust + " --tlsv1 --tls-max 1.1").status, 0);
    // Plain HTTP is told in plain HTTP what went wrong (whether it comes in
    // one piece or trickles); anything else that is not TLS gets no HTTP.
    for (const std::string& request : {std::string("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"),
                                       "POST /x HTTP/1.1\r\nHost: a.test\r\nContent-Length: 100000\r\n\r\n" +
                                           std::string(100000, 'b')}) {
        // Both requests are sent as plain text to the TLS port. The second carries a 100000-byte
        // body after its headers.
        const std::string answer = korva::testing::Raw(port_, request);
        EXPECT_EQ(korva::testing::StatusOf(answer), 400) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with("plain HTTP request was sent to an HTTPS port.\n")) << answer;
    }
    {
        // Sends a request one byte at a time, 2 ms apart, so the connection sees the plain request
        // arrive in pieces.
        const int fd = korva::testing::Connect(port_);
        ASSERT_GE(fd, 0);
        for (char c : std::string("GET / HTTP/1.0\r\n\r\n")) {
            ASSERT_EQ(write(fd, &c, 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(korva::testing::StatusOf(korva::testing::ReadAll(fd)), 400);
        close(fd);
    }
    // The length 15 is given because the text starts with a NUL, which would end a string built
    // from the pointer alone.
    EXPECT_EQ(korva::testing::StatusOf(korva::testing::Raw(port_, std::string("\0\x01\x02 garbage\r\n\r\n", 15))), 0);
    // A hello that trickles in, split inside its record header and after it.
    const std::string trickle = std::string(KORVA_SOURCE_DIR) + "/host/korvad/testdata/tls_trickle.py";
    // Each step value is passed to the script, which must get a 200 in both runs.
    for (const char* step : {"100", "10000"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(Output("python3 " + Quote(trickle) + " " + std::to_string(port_) + " " + step), "HTTP/1.1 200 OK\n");
    }
    // Sessions resume without a full handshake (tickets).
    const std::string session = root_ + "/session.pem";
    const std::string connect = "-connect 127.0.0.1:" + std::to_string(port_) + " -servername a.test";
    // The %s is filled with "out" for the first run, which saves the session to session.pem, and
    // with "in" for the second, which loads it. The sleep holds s_client's input open for 0.3 s
    // before it ends.
    const std::string s_client = "sleep 0.3 | openssl s_client " + connect + " -sess_%s " + Quote(session) + " 2>&1";
    char command[1024];
    std::snprintf(command, sizeof command, s_client.c_str(), "out");
    ASSERT_EQ(std::system(command), 0);
    std::snprintf(command, sizeof command, s_client.c_str(), "in");
    FILE* p = popen(command, "r");
    std::string out;
    char chunk[512];
    while (p && std::fgets(chunk, sizeof chunk, p)) out += chunk;
    if (p) pclose(p);
    EXPECT_NE(out.find("Reused, TLSv1.3"), std::string::npos) << out;
    // TLS 1.2 clients without tickets resume from the session cache.
    const std::string reconnect = Output("openssl s_client -tls1_2 -no_ticket -reconnect " + connect + " < /dev/null 2>&1");
    std::size_t reused = 0;
    // `at` is moved past each hit, so the same occurrence is never counted twice.
    for (std::size_t at = 0; (at = reconnect.find("Reused, TLSv1.2", at)) != std::string::npos; ++at) ++reused;
    EXPECT_EQ(reused, 5u) << reconnect;
}

TEST_F(TlsTest, SniPicksEachSitesCertificateAndAWrongHostIsMisdirected) {
    MakeCertificate("a.test", Cert("a.crt"), Cert("a.key"));
    // b's key is encrypted with "b secret", and section B supplies that password.
    MakeCertificate("b.test", Cert("b.crt"), Cert("b.key"), -1, 30, "b secret");
    AddCertificate("A", Cert("a.crt"), Cert("a.crt"), Cert("a.key"));
    AddCertificate("B", Cert("b.crt"), Cert("b.crt"), Cert("b.key"), "b secret");
    AddSite("a", "a.test", port_, "A", "A");
    // An authority in the Host header's own form, port and all, names its site too.
    AddSite("b", "b.test:" + std::to_string(port_), port_, "B", "B");
    Start();
    Reply a = Https("a.test", "/", "--cacert " + Quote(Cert("a.crt")));
    EXPECT_EQ(a.status, 200) << a.curl_message;
    EXPECT_EQ(a.body, "site a\n");
    Reply b = Https("b.test", "/", "--cacert " + Quote(Cert("b.crt")));
    EXPECT_EQ(b.status, 200) << b.curl_message;
    EXPECT_EQ(b.body, "site b\n");
    // Each name gets its own certificate: trusting only the other fails.
    EXPECT_EQ(Https("b.test", "/", "--cacert " + Quote(Cert("a.crt"))).status, 0);
    // A request for b on a connection made for a is refused, not served.
    Reply crossed = Https("a.test", "/", "--cacert " + Quote(Cert("a.crt")) + " -H 'Host: b.test'");
    EXPECT_EQ(crossed.status, 421);
}

TEST_F(TlsTest, EachBrokenCertificateIsNamedAndOnlyItsSiteIsLeftOut) {
    MakeCertificate("good.test", Cert("good.crt"), Cert("good.key"));
    // Validity from 30 days ago to a day ago, so the certificate has already expired.
    MakeCertificate("old.test", Cert("old.crt"), Cert("old.key"), -30, -1);
    MakeCertificate("other.test", Cert("other.crt"), Cert("other.key"));
    // The key is locked with "right", but section Locked gives "wrong".
    MakeCertificate("locked.test", Cert("locked.crt"), Cert("locked.key"), -1, 30, "right");
    WriteFile(Cert("junk.crt"), "not a certificate\n");
    AddCertificate("Good", Cert("good.crt"), Cert("good.crt"), Cert("good.key"));
    struct Case {
        const char* site;
        const char* section;  // what the site names
        std::string file;     // what the error line must name
        const char* says;
    };
    // An empty file means the line need not name a file; find("") matches at 0, so that check
    // always passes.
    std::vector<Case> cases = {
        {"nosection", "Nowhere", "", "no such certificate"},
        {"incomplete", "NoKey", "", "no KeyFile"},
        {"unreadable", "Missing", Cert("absent.crt"), "cannot read it"},
        {"junk", "Junk", Cert("junk.crt"), "holds no certificate"},
        {"expired", "Old", Cert("old.crt"), "expired"},
        {"mismatch", "Mismatch", Cert("other.key"), "does not belong"},
        {"password", "Locked", Cert("locked.key"), "KeyPassword"},
    };
    // An empty key leaves out the KeyFile line, so the section lacks it.
    AddCertificate("NoKey", Cert("good.crt"), Cert("good.crt"), "");
    // absent.crt is never created.
    AddCertificate("Missing", Cert("absent.crt"), Cert("good.crt"), Cert("good.key"));
    AddCertificate("Junk", Cert("junk.crt"), Cert("good.crt"), Cert("good.key"));
    AddCertificate("Old", Cert("old.crt"), Cert("old.crt"), Cert("old.key"));
    // good.crt paired with other.key.
    AddCertificate("Mismatch", Cert("good.crt"), Cert("good.crt"), Cert("other.key"));
    AddCertificate("Locked", Cert("locked.crt"), Cert("locked.crt"), Cert("locked.key"), "wrong");
    std::vector<int> ports;
    // Each broken site gets its own port, so Listening can show nothing was opened for it.
    for (const Case& c : cases) {
        ports.push_back(korva::testing::FreePort());
        AddSite(c.site, "*", ports.back(), "B", c.section);
    }
    // A port whose sites mix TLS and plain HTTP serves neither.
    const int mixed = korva::testing::FreePort();
    AddSite("mixed-tls", "tls.test", mixed, "A", "Good");
    AddSite("mixed-plain", "plain.test", mixed, "B", "");
    AddSite("good", "*", port_, "A", "Good");
    Start();

    // The good site on port_ must still be served next to all the broken ones; the error log is
    // printed if it is not.
    EXPECT_EQ(Https("good.test", "/", "--cacert " + Quote(Cert("good.crt"))).status, 200) << ErrorLog();
    const std::string log = ErrorLog();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.site);
        std::size_t at = log.find(std::string("Hosts/") + c.site + ".ini: certificate \"" + c.section + "\"");
        ASSERT_NE(at, std::string::npos) << log;
        // When the line is the log's last, find returns npos and substr takes the rest of the log.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_NE(line.find(c.file), std::string::npos) << line;
        EXPECT_NE(line.find("the site is not served"), std::string::npos) << line;
        EXPECT_FALSE(korva::testing::Listening(ports[i])) << "nothing to serve there";
    }
    EXPECT_NE(log.find("mix TLS and plain HTTP"), std::string::npos) << log;
    EXPECT_FALSE(korva::testing::Listening(mixed));
}

TEST_F(TlsTest, Http2CarriesPagesModulesAndLargeBodiesAndHttp11StaysTheFallback) {
    StartLocalhost();
    // nghttp speaks HTTP/2 only; -n drops the body, -s prints per-request figures.
    EXPECT_EQ(Output("nghttp " + Quote(Url("/"))), "site a\n");
    // The query string must come through both in REQUEST_URI and on the HTTP/2 path.
    const std::string vars = Output("nghttp " + Quote(Url("/x.vars?q=1")));
    EXPECT_NE(vars.find("HTTPS=on\n"), std::string::npos) << vars;
    EXPECT_NE(vars.find("REQUEST_URI=/x.vars?q=1\n"), std::string::npos) << vars;
    // A module cannot tell which protocol carried the request.
    EXPECT_NE(vars.find("SERVER_PROTOCOL=HTTP/1.1\n"), std::string::npos) << vars;

    // 5 << 20 is 5242880 bytes, the length the plugin must report. The fixed seed makes the bytes
    // the same on every run.
    std::string upload(5 << 20, '\0');
    std::mt19937 rng(5);
    for (char& c : upload) c = static_cast<char>(rng());
    WriteFile(root_ + "/upload.bin", upload);
    const std::string read = Output("nghttp -d " + Quote(root_ + "/upload.bin") + " " + Quote(Url("/x.readbody")));
    EXPECT_NE(read.find("readbody length=5242880 "), std::string::npos) << read.substr(0, 300);

    // Many streams at once on one connection, each answered.
    const std::string many = Output("nghttp -n -s -m 50 " + Quote(Url("/")) + " 2>&1");
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n') >= 50, true) << many;
    EXPECT_EQ(many.find(" 0 /"), std::string::npos);

    // Compressed, except for a request another site's page made (BREACH).
    WriteFile(root_ + "/A/page.html", std::string(4000, 'x'));
    // -w prints only the Content-Encoding header, so an uncompressed answer gives an empty string.
    const std::string encoding = "curl -sk --http2 -o /dev/null -w '%header{content-encoding}' -H 'Accept-Encoding: gzip' ";
    EXPECT_EQ(Output(encoding + Quote(Url("/page.html"))), "gzip");
    // -e sets the Referer: the same origin keeps gzip, and another origin loses it.
    EXPECT_EQ(Output(encoding + "-e " + Quote(Url("/")) + " " + Quote(Url("/page.html"))), "gzip");
    EXPECT_EQ(Output(encoding + "-e https://elsewhere.test/ " + Quote(Url("/page.html"))), "");
    // The browser's own word wins over the Referer, which a page may withhold.
    EXPECT_EQ(Output(encoding + "-H 'Sec-Fetch-Site: cross-site' " + Quote(Url("/page.html"))), "");
    EXPECT_EQ(Output(encoding + "-H 'Sec-Fetch-Site: same-origin' -e https://elsewhere.test/ " +
                     Quote(Url("/page.html"))),
              "gzip");

    // -w prints the protocol version curl actually used.
    const std::string curl = "curl -sk -o /dev/null -w '%{http_version}' ";
    EXPECT_EQ(Output(curl + "--http2 " + Quote(Url("/"))), "2");
    EXPECT_EQ(Output(curl + "--http1.1 " + Quote(Url("/"))), "1.1");
    // A request's line is written once its response has gone out, which the
    // client may see first.
    std::string log;
    // Polls the access log for up to 100 × 50 ms = 5 s, until the HTTP/1.1 line, which is written
    // last, is there.
    for (int i = 0; i < 100; ++i) {
        log = ReadFile(root_ + "/Logs/access.log");
        if (log.find("\"GET / HTTP/1.1\" 200 7") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // 7 is the size of "site a\n".
    EXPECT_NE(log.find("\"GET / HTTP/2.0\" 200 7"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET / HTTP/1.1\" 200 7"), std::string::npos) << log;
}

TEST_F(TlsTest, Http2AttacksEndTheirConnectionAndTheServerGoesOn) {
    StartLocalhost();
    struct Case {
        const char* attack;
        const char* logged;
    };
    const Case cases[] = {
        {"rapid-reset", "streams reset as fast as they open"},
        {"continuation", "too many CONTINUATION frames"},
        {"hpack-bomb", "a header list over 65536 bytes"},
        {"big-headers", "a header list over 65536 bytes"},
    };
    const std::string script = std::string(KORVA_SOURCE_DIR) + "/host/korvad/testdata/h2_attacks.py";
    std::size_t attacks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attack);
        // timeout bounds each attack run to 60 s, so a hung connection fails the test instead of
        // stalling it.
        const std::string out = Output("timeout 60 python3 " + Quote(script) + " " + std::to_string(port_) + " " + c.attack);
        EXPECT_TRUE(out.starts_with("goaway b ")) << out;
        // One line per connection, naming the reason.
        const std::string log = ErrorLog();
        ++attacks;
        std::size_t lines = 0, last = 0;
        // Counts the "cut off: " lines, leaving `last` at the latest one. The count must grow by
        // exactly one per attack.
        for (std::size_t at = 0; (at = log.find("cut off: ", at)) != std::string::npos; last = at++) ++lines;
        EXPECT_EQ(lines, attacks) << log;
        // "cut off: " is 9 characters long, so the reason must follow it directly on the newest
        // line.
        EXPECT_EQ(log.find(c.logged, last), last + 9) << log;
        // After each attack a fresh connection must still be served.
        EXPECT_EQ(Output("curl -sk --http2 " + Quote(Url("/"))), "site a\n");
    }
}

// What clients that say nothing cost: an idle TLS connection holds OpenSSL's
// state but no buffer, a handshake stalled inside its first record next to
// nothing (no TLS state is made before the client's hello is all there).
TEST_F(TlsTest, IdleAndStalledTlsConnectionsHoldNoBuffers) {
    // MaxConn is raised so that all 300 connections are taken in.
    settings_ = "MaxConn=1000\r\n";
    StartLocalhost();
    const long n = 300;
    struct Case {
        const char* mode;
        long most_each;  // bytes
    };
    // Per-connection limits in bytes: 32 KB for an idle TLS connection, 12 KB for one stalled in
    // its hello.
    for (const Case& c : {Case{"tls-idle", 32 * 1024}, Case{"tls-half", 12 * 1024}}) {
        SCOPED_TRACE(c.mode);
        const long growth = MemoryFor(c.mode, n);
        EXPECT_GE(growth, 0);
        if (!kSanitized) {
            // growth is in kB, so growth * 1024 / n is bytes per connection. For example, 6000 kB
            // for 300 gives 20480: under the idle limit, but over the stalled one.
            EXPECT_LT(growth * 1024 / n, c.most_each) << growth << " kB for " << n;
        }
    }
    // The server must still answer after the clients are gone.
    EXPECT_EQ(Https("localhost", "/", "-k").body, "site a\n");
}

// HTTP/2 streams whose window never opens hold a small block each, not the
// file; once it opens the file arrives whole.
TEST_F(TlsTest, Http2StreamsWithAClosedWindowHoldLittle) {
    settings_ = "MaxConn=2000\r\n";
    // 4 MiB of seeded random bytes, so the file cannot be compressed.
    std::string file(4 << 20, '\0');
    std::mt19937 rng(7);
    for (char& c : file) c = static_cast<char>(rng());
    WriteFile(root_ + "/A/large.bin", file);
    // A static site: its answers come through the queue a module's would.
    MakeCertificate("localhost", Cert("l.crt"), Cert("l.key"));
    AddCertificate("Local", Cert("l.crt"), Cert("l.crt"), Cert("l.key"));
    // The site file is written directly to get run_level static; AddSite always uses exec.
    WriteFile(root_ + "/Hosts/local.ini",
              korva::testing::SiteIni({.authority = "*", .port = port_, .doc_root = root_ + "/A",
                                       .default_pages = "index.html", .run_level = "static"}) +
                  "use_ssl=1\r\nssl_section=Local\r\n");
    Start();
    // Growth is divided by 500, which counts 100 streams for each of the 5 clients.
    const long streams = 5 * 100;
    const long growth = MemoryFor("h2-zero", 5, "/large.bin");
    EXPECT_GE(growth, 0);
    if (!kSanitized) {
        // 96 KB per stream is far below the 4 MiB file, so a stream cannot be holding the whole
        // file.
        EXPECT_LT(growth * 1024 / streams, 96 * 1024) << growth << " kB for " << streams << " streams";
    }
    const std::string copy = root_ + "/copy.bin";
    EXPECT_EQ(Output("curl -sk --http2 -o " + Quote(copy) + " -w '%{http_version}' " + Quote(Url("/large.bin"))), "2");
    // Once the window is open, the copy must match the file byte for byte.
    EXPECT_TRUE(ReadFile(copy) == file);
    // A compressed answer (chunked on its way to the stream) through a 4 KB
    // window, a frame at a time.
    std::string text;
    const char* words[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "korva", "http2", "window"};
    while (text.size() < (4u << 20)) text += words[rng() % 9] + std::to_string(rng() % 100000) + " ";
    WriteFile(root_ + "/A/large.txt", text);
    // -w 12 asks for a window of 2^12 = 4096 bytes; the body must still arrive exactly as written.
    EXPECT_TRUE(Output("timeout 60 nghttp -w 12 " + Quote(Url("/large.txt"))) == text);
    // -v prints the response headers, where gzip must appear.
    EXPECT_NE(Output("nghttp -n -v -w 12 " + Quote(Url("/large.txt"))).find("content-encoding: gzip"),
              std::string::npos);
}

TEST_F(TlsTest, Http2PhpPageAndUploadThroughFastCgi) {
    if (!std::filesystem::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
    // Replaces the default plugins, so only fcgi_bridge is loaded and it handles .php.
    plugins_ = "[Plugins]\r\nEnabled=fcgi_bridge\r\nfcgi_bridge=" + std::string(KORVA_ROOT_OUT) +
               "/Plugins/fcgi_bridge.so\r\n[HandlerMap]\r\nEnabled=php\r\nphp=fcgi_bridge\r\n";
    WriteFile(root_ + "/Plugins/fcgi_bridge.ini",
              "[FastCGI]\r\nStartServers=2\r\nApplications=php\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\n"
              "Extension=.php\r\nBindPath=php-h2\r\nArgs=php-cgi -d cgi.fix_pathinfo=0\r\n");
    WriteFile(root_ + "/A/page.php", "<?php echo 'php over ', $_SERVER['HTTPS'], ' ', $_SERVER['SSL_PROTOCOL'];");
    WriteFile(root_ + "/A/echo.php", "<?php echo md5(file_get_contents('php://input'));");
    temp_.MakeDirs("run");
    // KORVA_RUNTIME_DIR is set for korvad to the "run" directory made above.
    StartLocalhost({{"KORVA_RUNTIME_DIR", root_ + "/run"}});
    // "on" and "TLSv1.3" come from the HTTPS and SSL_PROTOCOL values the page echoes.
    EXPECT_EQ(Output("nghttp " + Quote(Url("/page.php"))), "php over on TLSv1.3");

    std::string upload(5 << 20, '\0');
    std::mt19937 rng(7);
    for (char& c : upload) c = static_cast<char>(rng());
    WriteFile(root_ + "/upload.bin", upload);
    // md5sum prints the 32-hex-digit digest first. echo.php prints the md5 of the body it
    // received, so equal digests show the 5 MiB upload arrived whole over HTTP/2 and FastCGI.
    const std::string md5 = Output("md5sum < " + Quote(root_ + "/upload.bin")).substr(0, 32);
    EXPECT_EQ(Output("nghttp -d " + Quote(root_ + "/upload.bin") + " " + Quote(Url("/echo.php"))), md5);
}

}  // namespace
