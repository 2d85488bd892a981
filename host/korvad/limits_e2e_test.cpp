// korvad's limits on what requests hold, end to end: how long a module's
// answer may take (php-cgi behind fcgi_bridge), how long a request body may
// stall, and how much of Temp/ the bodies of all requests may fill together.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/korvad_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::Connect;
using korva::testing::Raw;
using korva::testing::ReadAll;
using korva::testing::ReadFile;
using korva::testing::StatusOf;
using korva::testing::WriteFile;

// The body of a chunked HTTP/1.1 answer, and whether its last chunk came.
std::string Dechunked(const std::string& response, bool* complete) {
    *complete = false;
    std::size_t at = response.find("\r\n\r\n");
    if (at == std::string::npos) return {};
    at += 4;
    std::string body;
    for (;;) {
        const std::size_t line_end = response.find("\r\n", at);
        if (line_end == std::string::npos) return body;
        const std::size_t size = std::stoul(response.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            *complete = response.compare(at, 2, "\r\n") == 0;
            return body;
        }
        body += response.substr(at, size);
        if (at + size + 2 > response.size()) return body;
        at += size + 2;
    }
}

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.CopyBundled("Config/MimeTypes.ini");
        temp_.MakeDirs("Logs");
        temp_.MakeDirs("run");
        WriteFile(root_ + "/Hosts/default.ini",
                  korva::testing::SiteIni({.port = port_, .doc_root = root_ + "/WebRoot/"}));
        WriteFile(root_ + "/Plugins/fcgi_bridge.ini",
                  "[FastCGI]\r\nApplications=php\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\n"
                  "BindPath=php-limits\r\nStartServers=4\r\nMaxServers=4\r\n");
        // Eight kilobytes a second for five seconds; nothing for six; a part,
        // then nothing for six.
        WriteFile(root_ + "/WebRoot/drip.php",
                  "<?php header('Content-Type: text/plain'); while (ob_get_level()) ob_end_flush();"
                  " for ($i = 0; $i < 5; $i++) { echo str_repeat(chr(97 + $i), 8192); flush(); sleep(1); }");
        WriteFile(root_ + "/WebRoot/silent.php", "<?php sleep(6); echo 'late';");
        WriteFile(root_ + "/WebRoot/pause.php",
                  "<?php header('Content-Type: text/plain'); while (ob_get_level()) ob_end_flush();"
                  " echo str_repeat('p', 8192); flush();"
                  " sleep(6); echo 'rest';");
    }

    void Start(const std::string& settings, const std::vector<std::string>& args = {}) {
        WriteFile(root_ + "/Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\n" + settings + "[Plugins]\r\nEnabled=fcgi_bridge,body\r\n" +
                      "fcgi_bridge=" + std::string(KORVA_ROOT_OUT) + "/Plugins/fcgi_bridge.so\r\n" +
                      "body=" + std::string(KORVA_TEST_PLUGINS) + "/korvad_test_body.so\r\n" +
                      "[HandlerMap]\r\nEnabled=php,readbody\r\nphp=fcgi_bridge\r\nreadbody=body\r\n");
        if (korvad_.Start(root_, args, {{"KORVA_RUNTIME_DIR", root_ + "/run"}})) korvad_.WaitListening(port_);
    }

    std::string ErrorLog() { return ReadFile(root_ + "/Logs/error.log"); }

    // Bytes in the spool files korvad holds open under Temp/ now.
    uint64_t SpoolBytes() {
        uint64_t total = 0;
        const std::string fds = "/proc/" + std::to_string(korvad_.pid()) + "/fd";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            std::error_code link_ec;
            if (!fs::read_symlink(e.path(), link_ec).string().starts_with(root_ + "/Temp/")) continue;
            struct stat st {};
            if (stat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
        }
        return total;
    }

    // Until SpoolBytes() satisfies `ok`, for up to five seconds.
    template <class Ok>
    bool SpoolComesTo(Ok ok) {
        for (int i = 0; i < 100; ++i) {
            if (ok(SpoolBytes())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return ok(SpoolBytes());
    }

    // A connection that has sent `sent` bytes of a body of `length`.
    int PartOfABody(uint64_t length, std::size_t sent) {
        int fd = Connect(port_);
        EXPECT_GE(fd, 0);
        const std::string head = "POST /a.readbody HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(length) + "\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string part(sent, 'q');
        send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        return fd;
    }

    std::string WholeBody(uint64_t length) {
        return Raw(port_, "POST /a.readbody HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(length) + "\r\n\r\n" + std::string(length, 'w'));
    }

    korva::testing::TempRoot temp_{"korvad-limits"};
    const std::string root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
};

// An answer that keeps coming is delivered whole however long it takes in
// all; one that stops coming for ModuleTimeout is given up: 504 before
// anything was sent, a cut transfer after. Requests without a body wait for
// php-cgi on an I/O thread first, those with one on a worker.
TEST_F(LimitsTest, AnswersRunWhileTheyMoveAndEndWhenTheyStop) {
    Start("ModuleTimeout=2\r\n");
    std::string dripped;
    for (char c : std::string("abcde")) dripped += std::string(8192, c);
    const std::string get = " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const struct {
        std::string request;
        int status;
        bool complete;
        std::string body;  // all of it, or what comes before the cut
    } cases[] = {
        {"GET /drip.php" + get, 200, true, dripped},
        {"POST /drip.php HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 3\r\n\r\nx=1", 200, true,
         dripped},
        {"GET /silent.php" + get, 504, false, ""},
        {"GET /pause.php" + get, 200, false, std::string(8192, 'p')},
    };
    std::vector<std::string> answers(std::size(cases));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        clients.emplace_back([&, i] { answers[i] = Raw(port_, cases[i].request, 8s); });
    for (auto& c : clients) c.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string& answer = answers[i];
        SCOPED_TRACE(c.request.substr(0, c.request.find(" HTTP")));
        EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 300);
        if (c.status != 200) continue;
        bool complete = false;
        const std::string body = Dechunked(answer, &complete);
        EXPECT_EQ(complete, c.complete);
        EXPECT_TRUE(body == c.body) << body.size() << " bytes";
    }
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "nothing from fcgi_bridge for 2 s, abandoned: GET /"), 2) << log;
    EXPECT_EQ(Occurrences(log, "abandoned: GET /drip.php"), 0) << log;
}

// A total limit, set by the administrator, ends even an answer that moves.
TEST_F(LimitsTest, ATotalLimitEndsEvenAMovingAnswer) {
    Start("ModuleTimeout=10\r\nModuleTotalTimeout=2\r\n");
    const std::string answer = Raw(port_, "GET /drip.php HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 8s);
    EXPECT_EQ(StatusOf(answer), 200);
    bool complete = true;
    const std::string body = Dechunked(answer, &complete);
    EXPECT_FALSE(complete);
    EXPECT_LT(body.size(), 5u * 8192);
    EXPECT_NE(ErrorLog().find("request not ended by fcgi_bridge within 2 s, abandoned: GET /drip.php"),
              std::string::npos)
        << ErrorLog();
}

// A body that stops is cut after the I/O time-out without a byte, however
// much of it came before (the overall allowance of a second per 500 bytes
// would have let this one wait half an hour), and its spool is let go.
TEST_F(LimitsTest, ABodyThatStopsIsCutWith408WhateverCameBefore) {
    Start("SpoolLimit=1\r\n", {"--io-timeout", "1"});
    const int fd = PartOfABody(900000, 800000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(StatusOf(ReadAll(fd, 5s)), 408);
    close(fd);
    EXPECT_NE(ErrorLog().find("cut with 408 after 800000 bytes: nothing came for 1 s: POST /a.readbody"),
              std::string::npos)
        << ErrorLog();
    EXPECT_TRUE(SpoolComesTo([](uint64_t held) { return held == 0; })) << SpoolBytes();
    // The room it held is there again.
    const std::string whole = WholeBody(900000);
    EXPECT_EQ(StatusOf(whole), 200) << whole.substr(0, 300);
}

// The request bodies on disk stay within SpoolLimit all together: a body
// that would go beyond is refused with 503, by its declared length before it
// is read, or part-way when it is chunked; the one that holds the room goes
// on. Every way a body ends gives its room back.
TEST_F(LimitsTest, SpoolLimitRefusesBodiesBeyondItAndGetsTheRoomBack) {
    Start("SpoolLimit=1\r\n");
    const int holder = PartOfABody(900000, 800000);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(SpoolComesTo([](uint64_t held) { return held >= 700000; })) << SpoolBytes();

    const std::string declared = Raw(port_, "POST /a.readbody HTTP/1.1\r\nHost: a\r\nContent-Length: 900000\r\n\r\n");
    EXPECT_EQ(StatusOf(declared), 503) << declared.substr(0, 300);
    const std::string chunk(600000, 'c');
    const std::string chunked =
        Raw(port_, "POST /a.readbody HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n927c0\r\n" + chunk +
                       "\r\n0\r\n\r\n");
    EXPECT_EQ(StatusOf(chunked), 503) << chunked.substr(0, 300);

    const std::string rest(100000, 'q');
    send(holder, rest.data(), rest.size(), MSG_NOSIGNAL);
    const std::string held = ReadAll(holder);
    close(holder);
    EXPECT_EQ(StatusOf(held), 200) << held.substr(0, 300);
    EXPECT_NE(held.find("readbody length=900000 "), std::string::npos) << held;
    EXPECT_EQ(Occurrences(ErrorLog(), "request bodies on disk reached SpoolLimit (1 MB); 503 for POST /a.readbody"), 1)
        << ErrorLog();

    // Each end of a large body, then one that needs nearly all of the room.
    const struct {
        const char* how;
        std::string ending;  // sent after 800,000 bytes of a 900,000 byte body; empty: the client leaves
        int status;  // 0: none
    } endings[] = {
        {"answered", std::string(100000, 'e'), 200},
        {"client left", "", 0},
        {"bad framing", "\r\nzz\r\n", 400},  // in a chunked body
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.how);
        int fd = -1;
        if (e.ending.starts_with("\r\n")) {
            fd = Connect(port_);
            ASSERT_GE(fd, 0);
            const std::string head = "POST /a.readbody HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "c3500\r\n" + std::string(800000, 'b');
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        } else {
            fd = PartOfABody(900000, 800000);
        }
        ASSERT_TRUE(SpoolComesTo([](uint64_t held) { return held >= 700000; })) << SpoolBytes();
        if (e.ending.empty()) {
            close(fd);
        } else {
            send(fd, e.ending.data(), e.ending.size(), MSG_NOSIGNAL);
            const std::string answer = ReadAll(fd);
            close(fd);
            EXPECT_EQ(StatusOf(answer), e.status) << answer.substr(0, 300);
        }
        EXPECT_TRUE(SpoolComesTo([](uint64_t held) { return held == 0; })) << SpoolBytes();
        const std::string whole = WholeBody(900000);
        EXPECT_EQ(StatusOf(whole), 200) << whole.substr(0, 300);
    }
}

}  // namespace
