// fcgi_bridge inside the real server: korvad on a temporary server root and a
// free loopback port, php-cgi behind it, curl in front.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "host/testing/korvad_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::ChildrenOf;
using korva::testing::ReadFile;
using korva::testing::WriteFile;

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
};

class FastCgiServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        temp_.CopyBundled("Config/MimeTypes.ini");
        WriteFile(root_ / "Config" / "Korva.ini", KorvaIni());
        WriteFile(root_ / "Hosts" / "default.ini",
                  korva::testing::SiteIni({.port = port_,
                                           .doc_root = (root_ / "WebRoot").string() + "/",
                                           .default_pages = "index.php"}));
        WriteFile(root_ / "Plugins" / "fcgi_bridge.ini", FcgiIni());
        temp_.MakeDirs("Logs");
        temp_.MakeDirs("run");
        temp_.CopyBundled("WebRoot/info.php");
        WriteFile(root_ / "WebRoot" / "x.broken", "");
        WriteFile(root_ / "WebRoot" / "where.php",
                  "<?php foreach (['SCRIPT_NAME','PATH_INFO','REQUEST_URI','SCRIPT_FILENAME'] as $k)"
                  " echo $k, '=', $_SERVER[$k] ?? '', \"\\n\";");
        WriteFile(root_ / "WebRoot" / "avatar.jpg", "<?php echo 'ran as PHP';");
        WriteFile(root_ / "WebRoot" / "echo.php",
                  "<?php header('Content-Type: application/octet-stream');"
                  " echo file_get_contents('php://input');");
        WriteFile(root_ / "WebRoot" / "status.php",
                  "<?php http_response_code(404); header('X-Test: set'); echo 'gone';");
        Start();
    }

    virtual std::string KorvaIni() const {
        return "[Settings]\r\nMaxConn=400\r\nLimitBodySize=8192\r\n[Plugins]\r\n"
               "Enabled=fcgi_bridge\r\nfcgi_bridge=" + std::string(KORVA_ROOT_OUT) +
               "/Plugins/fcgi_bridge.so\r\n[HandlerMap]\r\nEnabled=php,php5,py,broken\r\n"
               "php=fcgi_bridge\r\nphp5=fcgi_bridge\r\npy=fcgi_bridge\r\nbroken=fcgi_bridge\r\n";
    }

    virtual std::string FcgiIni() const {
        return "[FastCGI]\r\nStartServers=2\r\nApplications=php\r\n[php]\r\n"
               "AppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=php-e2e\r\n"
               "Args=php-cgi -d cgi.fix_pathinfo=0\r\n";
    }

    void Start() {
        if (korvad_.Start(root_, {}, {{"KORVA_RUNTIME_DIR", (root_ / "run").string()}}))
            korvad_.WaitListening(port_);
    }
    int Stop() { return korvad_.Stop(); }

    // The raw header block, as the checks on it search it; a transfer that curl
    // did not complete gives an empty reply.
    Reply Curl(const std::string& path, const std::string& extra = "") {
        korva::testing::HttpReply r =
            korva::testing::Fetch(korva::testing::LocalUrl(port_, path), extra);
        if (r.curl_exit != 0) return {};
        return {r.status, r.head, r.body};
    }

    korva::testing::TempRoot temp_{"fcgi-e2e"};
    const fs::path root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
};

TEST_F(FastCgiServer, RequestsThroughKorvad) {
    Reply r = Curl("/info.php?x=1&y=two", "-H 'X-Hello: there'");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("REQUEST_METHOD: GET\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("QUERY_STRING: x=1&y=two\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("PHP: "), std::string::npos);

    r = Curl("/status.php");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.headers.find("X-Test: set\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body, "gone");

    std::string upload(100000, '\0');
    std::mt19937 rng(11);
    for (char& c : upload) c = static_cast<char>(rng());
    WriteFile(root_ / "upload.bin", upload);
    r = Curl("/echo.php", "--data-binary @'" + (root_ / "upload.bin").string() +
                              "' -H 'Content-Type: application/octet-stream'");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == upload) << r.body.size() << " bytes back";

    r = Curl("/script.py");  // routed to the module, served by no pool
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("BindPath"), std::string::npos) << r.body;
}

TEST_F(FastCgiServer, PathInfoScriptsAndNoOtherFileRunAsPhp) {
    Reply r = Curl("/where.php/slug/a%20b/?page=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "SCRIPT_NAME=/where.php\nPATH_INFO=/slug/a b/\nREQUEST_URI=/where.php/slug/a%20b/?page=2\n"
                      "SCRIPT_FILENAME=" + (root_ / "WebRoot" / "where.php").string() + "\n");
    for (const char* path : {"/avatar.jpg/x.php", "/nosuch.php", "/nosuch/where.php"}) {
        Reply no = Curl(path);
        EXPECT_EQ(no.status, 404) << path;
        EXPECT_EQ(no.body.find("ran as PHP"), std::string::npos) << path;
    }
}

// The server root's own fcgi_bridge.ini: PHP runs with every setting its
// Args line names (a line opening with "-d" lost the first as argv[0]), and
// takes an upload as large as WordPress's media page offers.
class FastCgiShippedConfig : public FastCgiServer {
protected:
    std::string FcgiIni() const override { return ReadFile(korva::testing::BundledFile("Plugins/fcgi_bridge.ini")); }
};

TEST_F(FastCgiShippedConfig, PhpRunsWithEveryShippedSetting) {
    std::string names, expected;
    {
        std::istringstream in(FcgiIni());
        std::string line, section;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() == '[') section = line;
            if (section != "[php]" || line.rfind("Args=", 0) != 0) continue;
            std::istringstream words(line.substr(5));
            for (std::string word, setting; words >> word;) {
                if (word != "-d" || !(words >> setting)) continue;
                const std::size_t eq = setting.find('=');
                names += (names.empty() ? "" : ",") + setting.substr(0, eq);
                expected += setting + "\n";
            }
        }
    }
    ASSERT_NE(names.find("cgi.fix_pathinfo"), std::string::npos) << expected;
    WriteFile(root_ / "WebRoot" / "ini.php",
              "<?php foreach (explode(',', $_GET['names']) as $n) echo $n, '=', ini_get($n), \"\\n\";");
    Reply r = Curl("/ini.php?names=" + names);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);

    WriteFile(root_ / "WebRoot" / "upload.php",
              "<?php $f = $_FILES['f'] ?? ['error' => 'none', 'size' => 0]; echo $f['error'], ' ', $f['size'];");
    WriteFile(root_ / "photo.jpg", std::string(5 << 20, 'p'));
    r = Curl("/upload.php", "-F 'f=@" + (root_ / "photo.jpg").string() + "'");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0 " + std::to_string(5 << 20)) << "PHP's upload error, then the size";
}

// Small quick answers are gathered on the server's I/O thread; a large, a
// slow or a piecemeal one moves to a worker part-way. Each arrives whole,
// also while many others are in flight.
TEST_F(FastCgiServer, AnswersOfEveryPaceAndSizeArriveWhole) {
    WriteFile(root_ / "WebRoot" / "big.php", "<?php echo str_repeat('b', 300000);");
    WriteFile(root_ / "WebRoot" / "pieces.php",
              "<?php for ($i = 0; $i < 5; $i++) { echo str_repeat(chr(97 + $i), 1000); flush(); usleep(30000); }");
    WriteFile(root_ / "WebRoot" / "late.php", "<?php usleep(1300000); echo 'late';");
    std::string pieces;
    for (char c : std::string("abcde")) pieces += std::string(1000, c);
    const struct {
        const char* path;
        std::string body;
    } cases[] = {
        {"/big.php", std::string(300000, 'b')},
        {"/pieces.php", pieces},
        {"/late.php", "late"},
    };
    for (const auto& c : cases) {
        Reply r = Curl(c.path, "-H 'Accept-Encoding: identity'");
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size() << " bytes";
    }

    // (Raw sockets: curl forked from many threads at once upsets TSan.)
    auto body_of = [](const std::string& response) {
        const std::size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const auto& c = cases[(t + i) % 2];  // the slow one would only add time
                const std::string r = korva::testing::Raw(port_, std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
                if (korva::testing::StatusOf(r) != 200 || body_of(r) != c.body) ++wrong;
                const std::string gone = korva::testing::Raw(port_, "GET /status.php HTTP/1.0\r\n\r\n");
                if (body_of(gone) != "gone") ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A page that sends a part and then works on: the part reaches the client
// while the application still works, whether the request waits on an I/O
// thread or a worker.
TEST_F(FastCgiServer, PartOfAPausingAnswerArrivesBeforeItsEnd) {
    WriteFile(root_ / "WebRoot" / "pause.php",
              "<?php header('Cache-Control: no-transform'); echo 'first'; while (ob_get_level()) ob_end_flush(); flush(); sleep(3); echo 'second';");
    const int fd = korva::testing::Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /pause.php HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string seen;
    char buffer[4096];
    while (seen.find("first") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("first"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("second"), std::string::npos) << "held back until the end";
    seen += korva::testing::ReadAll(fd);
    close(fd);
    EXPECT_NE(seen.find("firstsecond"), std::string::npos) << seen;
}

TEST_F(FastCgiServer, KilledPoolRecoversAndShutdownKillsIt) {
    ASSERT_EQ(Curl("/info.php").status, 200);
    std::vector<pid_t> php = ChildrenOf(korvad_.pid(), "php-cgi");
    ASSERT_EQ(php.size(), 2u);
    for (pid_t p : php) kill(p, SIGKILL);
    std::this_thread::sleep_for(200ms);
    Reply first = Curl("/info.php");
    EXPECT_TRUE(first.status == 200 || first.status == 503) << first.status;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl("/info.php").status, 200);

    php = ChildrenOf(korvad_.pid(), "php-cgi");
    EXPECT_FALSE(php.empty());
    EXPECT_EQ(Stop(), 0);
    std::string out = ReadFile(root_ / "Logs" / "stdout.txt");
    // Asked to exit first, php-cgi usually has; one still running is killed
    // and reported under its pool.
    for (pid_t p : php) {
        const std::string line = "Killing process [" + std::to_string(p) + "]";
        if (out.find(line) != std::string::npos) {
            EXPECT_NE(out.find(line + " [php-e2e]\n"), std::string::npos) << out;
        }
    }
    for (pid_t p : php) EXPECT_NE(kill(p, 0), 0);
}

}  // namespace

namespace {

TEST_F(FastCgiServer, AnswerCutAfterItsHeaderReachesTheClientAsCut) {
    WriteFile(root_ / "WebRoot" / "dies.php",
              "<?php header('Content-Type: text/plain'); echo str_repeat('d', 10000); flush();"
              " posix_kill(posix_getpid(), 9);");
    korva::testing::HttpReply r =
        korva::testing::Fetch(korva::testing::LocalUrl(port_, "/dies.php"));
    EXPECT_EQ(r.status, 200);
    // curl: 18 "transfer closed with outstanding read data remaining".
    EXPECT_EQ(r.curl_exit, 18) << r.curl_message << "\n" << r.head;
    EXPECT_LE(r.body.size(), 10000u);
    EXPECT_EQ(Curl("/info.php").status, 200) << "the server goes on";
}

// ".php,.php5" on one socket, and an application that cannot start.
class FastCgiPools : public FastCgiServer {
protected:
    std::string FcgiIni() const override {
        return "[FastCGI]\r\nApplications=php,broken\r\n"
               "[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php,.php5\r\n"
               "BindPath=php-e2e\r\nStartServers=2\r\nIncrementServers=2\r\nMaxServers=4\r\n"
               "[broken]\r\nAppPath=/nonexistent/php-cgi\r\nExtension=.broken\r\n"
               "BindPath=broken\r\nStartServers=1\r\n";
    }
};

TEST_F(FastCgiPools, TwoSelectorsOnOneSocketGrowTogetherToMaxServers) {
    WriteFile(root_ / "WebRoot" / "slow.php", "<?php sleep(3); echo getmypid();");
    WriteFile(root_ / "WebRoot" / "slow.php5", "<?php sleep(3); echo getmypid();");
    ASSERT_EQ(ChildrenOf(korvad_.pid(), "php-cgi").size(), 2u) << "StartServers for the socket";
    // Four at once: every process of both pools serves, growth adds to them.
    Reply replies[4];
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] { replies[i] = Curl(i % 2 ? "/slow.php5" : "/slow.php"); });
    for (auto& t : clients) t.join();
    std::vector<std::string> pids;
    for (const Reply& r : replies) {
        EXPECT_EQ(r.status, 200);
        pids.push_back(r.body);
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(std::unique(pids.begin(), pids.end()) - pids.begin(), 4)
        << "four requests, four processes: none left idle on an orphaned socket";
    EXPECT_EQ(ChildrenOf(korvad_.pid(), "php-cgi").size(), 4u);
}

TEST_F(FastCgiPools, UnstartableApplicationFailsAtOnceWhilePhpServes) {
    const std::string broken =
        "GET /x.broken HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(korva::testing::StatusOf(korva::testing::Raw(port_, broken)), 503);
    // Each of these would hold one of the module's descriptor slots until the
    // I/O time-out if it waited on the socket; php must keep answering.
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            if (korva::testing::StatusOf(korva::testing::Raw(port_, broken)) == 503) ++refused;
        });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl("/info.php").status, 200) << i;
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 200);
    EXPECT_EQ(Curl("/info.php").status, 200);
    // Retried with a back-off, not on every request or pass.
    std::string out = ReadFile(root_ / "Logs" / "stdout.txt");
    std::size_t attempts = 0;
    for (std::size_t at = out.find("Error spawning"); at != std::string::npos;
         at = out.find("Error spawning", at + 1))
        ++attempts;
    // 1, 2, 4, 8 ... s apart, where every request would start one without.
    EXPECT_LE(attempts, 6u) << out;
}

}  // namespace

namespace {

// A site with a request hook (a rewrite rule set, as most real sites have)
// and only two workers: requests waiting for busy or slow applications must
// not each hold one, or two slow pages would stop every other.
class FastCgiBehindHooks : public FastCgiServer {
protected:
    void SetUp() override {
        WriteFile(root_ / "Plugins" / "Rewrite.ini",
                  "BeginRewrite 127.0.0.1:" + std::to_string(port_) + "\r\n"
                  "RewriteRule ^/private/ - [F]\r\nEndRewrite\r\n");
        FastCgiServer::SetUp();
    }
    std::string KorvaIni() const override {
        return "[Settings]\r\nMaxConn=400\r\nMaxWorkers=2\r\n[Plugins]\r\n"
               "Enabled=korva_rewrite,fcgi_bridge\r\nkorva_rewrite=" + std::string(KORVA_ROOT_OUT) +
               "/Plugins/korva_rewrite.so\r\nfcgi_bridge=" + std::string(KORVA_ROOT_OUT) +
               "/Plugins/fcgi_bridge.so\r\n[HandlerMap]\r\nEnabled=php\r\nphp=fcgi_bridge\r\n";
    }
    std::string FcgiIni() const override {
        return "[FastCGI]\r\nStartServers=6\r\nMaxServers=6\r\nApplications=php\r\n[php]\r\n"
               "AppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=php-hooks\r\n";
    }
};

TEST_F(FastCgiBehindHooks, WaitingRequestsHoldNoWorker) {
    // Each request waits, up to 8 s, until all six are inside PHP at once.
    const std::string mark = "/tmp/korva-rendezvous-" + std::to_string(port_);
    std::filesystem::remove(mark);
    WriteFile(root_ / "WebRoot" / "rendezvous.php",
              "<?php $f = '" + mark + "'; file_put_contents($f, 'x', FILE_APPEND | LOCK_EX);"
              " $end = microtime(true) + 8;"
              " do { clearstatcache(); $n = filesize($f); if ($n >= 6) break; usleep(20000); }"
              " while (microtime(true) < $end);"
              " echo $n >= 6 ? 'together' : \"alone $n\";");
    EXPECT_EQ(Curl("/private/x").status, 403) << "the rule set is in force";
    std::string bodies[6];
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&, i] {
            const std::string r = korva::testing::Raw(port_, "GET /rendezvous.php HTTP/1.0\r\n\r\n");
            const std::size_t end = r.find("\r\n\r\n");
            bodies[i] = end == std::string::npos ? r : r.substr(end + 4);
        });
    for (auto& t : clients) t.join();
    for (const std::string& body : bodies) EXPECT_EQ(body, "together");
    std::filesystem::remove(mark);
}

}  // namespace
