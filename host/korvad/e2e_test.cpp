// korvad end to end: the real program on a temporary server root and a free
// loopback port, driven by curl and by raw sockets where curl would hide the
// bytes under test.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "host/testing/gunzip.h"
#include "host/testing/korvad_harness.h"
#include "platform/shm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::Connect;
using korva::testing::Gunzip;
using korva::testing::Quote;
using korva::testing::Raw;
using korva::testing::ReadAll;
using korva::testing::ReadFile;
using korva::testing::StatusOf;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

// A fresh temporary server root and a free loopback port per test; SetUp keeps the configuration
// as three strings that a test may edit before Start writes them out and launches korvad, so every
// test starts from the same sites and files.
class KorvadTest : public ::testing::Test {
protected:
    // Sites and web files are written here, but Korva.ini is not: WriteConfig runs only in Start,
    // after the test body has adjusted settings_, plugin_list_ or handlers_.
    void SetUp() override {
        // Every path below is built as root_ plus an absolute-looking suffix, so an empty root_
        // would write under the filesystem root; the fixture stops first.
        ASSERT_FALSE(root_.empty());
        // A build-time macro naming the directory of the test modules; the library paths built
        // from it are absolute.
        const std::string plugins = KORVA_TEST_PLUGINS;
        // A copy of the bundled MIME table, our test modules and two sites.
        temp_.MakeDirs("Plugins");
        temp_.MakeDirs("Logs");
        temp_.CopyBundled("Config/MimeTypes.ini");
        // The tests treat LimitBodySize as kilobytes: a 1 MB upload passes and a 3 MB one gets
        // 413. Tests that change MaxConn or LimitBodySize replace the exact text, so these
        // spellings must stay as they are.
        settings_ = "MaxConn=100\r\nLimitBodySize=2048\r\nWriteAccessLog=True\r\nDirectoryListing=True\r\n"
                    "ServerAdmin=admin@korva.test\r\n";
        // Enabled lists the plugins to load; each name's own key gives its library. The hook
        // plugin is what RequestHookRewritesTheUri exercises; the body plugin serves the handler
        // extensions mapped below.
        plugin_list_ = "Enabled=hook,body\r\nhook=" + plugins + "/korvad_test_hook.so\r\nbody=" + plugins +
                       "/korvad_test_body.so\r\n";
        // Each extension maps to a plugin name, so a path ending in .readbody, .callback, .async,
        // .never, .vars or .big goes to the body module, whether or not a file of that name
        // exists.
        handlers_ = "Enabled=readbody,callback,async,never,vars,big\r\nreadbody=body\r\ncallback=body\r\n"
                    "async=body\r\nnever=body\r\nvars=body\r\nbig=body\r\n";
        // Sites are matched in file order, and this name sorts before default.ini, so a Host under
        // example.test lands here; its relative doc_root resolves against the server root, giving
        // root_/Other.
        WriteFile(root_ + "/Hosts/0-other.ini",
                  korva::testing::SiteIni({.authority = "*.example.test",
                                           .port = port_,
                                           .doc_root = "Other",
                                           .default_pages = "home.html",
                                           .run_level = "static"}));
        // The document root ends in a slash, yet DOCUMENT_ROOT is expected without it. Default
        // pages are tried in order: missing.html never exists, so / gets index.html and /app/ gets
        // index.vars.
        WriteFile(root_ + "/Hosts/default.ini",
                  korva::testing::SiteIni({.port = port_,
                                           .doc_root = root_ + "/WebRoot/",
                                           .default_pages = "missing.html,index.html,index.vars"}));
        WriteFile(root_ + "/WebRoot/index.html", "<h1>index</h1>\n");
        WriteFile(root_ + "/WebRoot/style.css", "body { color: red }\n");
        WriteFile(root_ + "/WebRoot/new/page.txt", "the new page\n");
        WriteFile(root_ + "/WebRoot/sub/a file.txt", "a\n");
        // Empty on purpose: the .vars route answers with the request's variables, so the file only
        // has to exist to be chosen as /app/'s default page and to carry path info.
        WriteFile(root_ + "/WebRoot/app/index.vars", "");
        WriteFile(root_ + "/Other/home.html", "other home\n");
        // One level above WebRoot, so any path that escapes the document root could reveal its
        // text.
        WriteFile(root_ + "/secret.txt", "outside the document root\n");
    }

    // Section order and CRLF line ends match what the setting strings already use; a test that
    // calls Start twice would rewrite the whole file.
    void WriteConfig() {
        WriteFile(root_ + "/Config/Korva.ini", "[Settings]\r\n" + settings_ + "[Plugins]\r\n" + plugin_list_ +
                                                   "[HandlerMap]\r\n" + handlers_);
    }

    // `extra` are command-line arguments such as --header-timeout; WaitListening runs only when
    // Start reports success.
    void Start(std::vector<std::string> extra = {}) {
        WriteConfig();
        if (korvad_.Start(root_, extra)) korvad_.WaitListening(port_);
    }

    // SIGTERM and the exit status (-1 when it had to be killed).
    int Stop() { return korvad_.Stop(); }

    // `options` is a string of curl arguments in shell quoting, as the single quotes and Quote
    // calls in callers show.
    Reply Curl(const std::string& path, const std::string& options = "") {
        return korva::testing::Fetch(korva::testing::LocalUrl(port_, path), options);
    }

    // Reads the whole log on each call; tests poll it in loops while the server is still writing.
    std::string ErrorLog() { return ReadFile(root_ + "/Logs/error.log"); }

    korva::testing::TempRoot temp_{"korvad-e2e"};
    // Members initialise in declaration order, so temp_ exists before root_ takes its directory.
    const std::string root_ = temp_.dir();
    // Chosen when the fixture is built, before SetUp writes it into the site files.
    const int port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
    std::string settings_, plugin_list_, handlers_;
};

// Static serving end to end: types from the MIME table, HEAD, conditional requests, default pages,
// slash redirects, listings, errors and the access log.
TEST_F(KorvadTest, StaticFilesDefaultPagesAndListings) {
    Start();
    Reply css = Curl("/style.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.headers["content-type"], "text/css");
    EXPECT_EQ(css.body, "body { color: red }\n");
    EXPECT_FALSE(css.headers["last-modified"].empty());
    EXPECT_EQ(css.headers["x-content-type-options"], "nosniff") << "the MIME table's type, never a browser's guess";

    std::string head = Raw(port_, "HEAD /style.css HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(head), 200);
    // "body { color: red }\n" is 20 bytes, the length GET sent; HEAD must announce the same.
    EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body after the header";

    // The server's own Last-Modified sent back unchanged must match exactly and give 304.
    Reply not_modified = Curl("/style.css", "-H " + Quote("If-Modified-Since: " + css.headers["last-modified"]));
    EXPECT_EQ(not_modified.status, 304);

    // The first default page that exists.
    Reply index = Curl("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<h1>index</h1>\n");
    EXPECT_EQ(index.headers["content-type"], "text/html");

    // A directory named without a trailing slash is redirected to the slash form, keeping the
    // query.
    Reply redirect = Curl("/sub?x=1");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.headers["location"], "/sub/?x=1");
    // Never a protocol-relative Location, which would name the host "sub".
    const std::string doubled = Raw(port_, "GET //sub HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(doubled.find("\r\nLocation: /sub/\r\n"), std::string::npos) << doubled.substr(0, 300);
    Reply listing = Curl("/sub/");
    EXPECT_EQ(listing.status, 200);
    // The listing links the entry by its percent-encoded name, which the next request fetches.
    EXPECT_NE(listing.body.find("href=\"a%20file.txt\""), std::string::npos) << listing.body;
    EXPECT_EQ(Curl("/sub/a%20file.txt").body, "a\n");

    EXPECT_EQ(Curl("/missing.txt").status, 404);
    // A static file accepts no POST; the answer is 405, not 404.
    EXPECT_EQ(Curl("/style.css", "-X POST -d x=1").status, 405);

    // The access log got a line per request.
    const std::string access = ReadFile(root_ + "/Logs/access.log");
    // Combined-style line: quoted request line, status, then the 20 body bytes.
    EXPECT_NE(access.find("\"GET /style.css HTTP/1.1\" 200 20"), std::string::npos) << access;
}

// Small files are answered from memory between requests, but always as they
// are on disk now: edited within the same second and size, replaced, made
// unreadable, removed.
TEST_F(KorvadTest, AFileChangedBetweenRequestsIsServedAsItIsNow) {
    // The file is written while the server runs, so nothing is cached before the first request.
    Start();
    const std::string file = root_ + "/WebRoot/fresh.txt";
    // fopen with "wb" truncates the same file in place, keeping its inode; the rename below
    // replaces the inode instead, so both kinds of change are tried.
    auto write = [](const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    write(file, "one");
    EXPECT_EQ(Curl("/fresh.txt").body, "one");
    EXPECT_EQ(Curl("/fresh.txt").body, "one");
    // "one" and "two" are both three bytes and written within moments, so a cache keyed on size
    // and whole-second time alone would still return "one".
    write(file, "two");
    EXPECT_EQ(Curl("/fresh.txt").body, "two");
    write(file + ".new", "three");
    // rename swaps a new file in under the old name atomically.
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    Reply replaced = Curl("/fresh.txt");
    EXPECT_EQ(replaced.body, "three");
    // The 304 proves the cache took the replaced file's time, not the first file's.
    EXPECT_EQ(Curl("/fresh.txt", "-H " + Quote("If-Modified-Since: " + replaced.headers["last-modified"])).status, 304);
    std::string head = Raw(port_, "HEAD /fresh.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Five bytes for "three": HEAD reports the replaced file's length.
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body after the header";
    if (geteuid() != 0) {  // root reads whatever the mode says
        // Mode 0 makes the file unreadable; the test accepts any status but 200 and restores the
        // mode so the remove below behaves.
        ASSERT_EQ(chmod(file.c_str(), 0), 0);
        EXPECT_NE(Curl("/fresh.txt").status, 200);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    ASSERT_EQ(std::remove(file.c_str()), 0);
    // Once removed, a cached copy must not outlive the file.
    EXPECT_EQ(Curl("/fresh.txt").status, 404);
}

// Only regular files are sent; a name that is something else costs nothing.
TEST_F(KorvadTest, OnlyRegularFilesAreSent) {
    // A FIFO and a symlink to an endless character device sit under .html names; opening either as
    // a file would block or never end.
    ASSERT_EQ(mkfifo((root_ + "/WebRoot/pipe.html").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (root_ + "/WebRoot/zero.html").c_str()), 0);
    Start();
    // The last two paths use a regular file as if it were a directory.
    for (const char* path : {"/pipe.html", "/zero.html", "/style.css/more.html", "/sub/a%20file.txt/x"}) {
        EXPECT_EQ(Curl(path).status, 404) << path;
    }
    EXPECT_EQ(Curl("/style.css").status, 200);
}

TEST_F(KorvadTest, DirectoryListingOffGives404) {
    // The False line is appended first and the True line then cut out; 23 is the length of
    // "DirectoryListing=True\r\n".
    settings_ += "DirectoryListing=False\r\n";
    settings_.replace(settings_.find("DirectoryListing=True\r\n"), 23, "");
    Start();
    EXPECT_EQ(Curl("/sub/").status, 404);
}

// Every escape spelling is tried: raw and encoded dots, encoded slash, encoded backslash, an
// encoded NUL and an invalid escape.
TEST_F(KorvadTest, PathsNeverLeaveTheDocumentRoot) {
    Start();
    for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt",
                             "/sub/%2E%2E/%2e%2e/secret.txt", "/..%5csecret.txt", "/%00/index.html",
                             "/sub/%zz"}) {
        // --path-as-is stops curl from collapsing the dot segments itself, so the server sees them
        // raw.
        Reply r = Curl(path, "--path-as-is");
        EXPECT_NE(r.status, 200) << path;
        // The body is checked too, so an error page that embedded the secret would still fail.
        EXPECT_EQ(r.body.find("outside the document root"), std::string::npos) << path;
    }
    // Dots that stay inside are fine.
    EXPECT_EQ(Curl("/sub/../style.css", "--path-as-is").status, 200);
}

// The .vars module prints the request's variables one per line as NAME=value, so each expected
// line is looked for whole.
TEST_F(KorvadTest, SitesByHostHeader) {
    Start();
    Reply vars = Curl("/x.vars?a=b", "-H 'X-Test: yes'");
    ASSERT_EQ(vars.status, 200);
    // Prefixing the body with a newline lets the first line match, and the trailing newline keeps
    // a value from matching a longer one, such as QUERY_STRING=a=b inside QUERY_STRING=a=bc.
    for (const std::string& line : std::vector<std::string>{
             "REQUEST_METHOD=GET", "REQUEST_URI=/x.vars?a=b", "QUERY_STRING=a=b", "INSTANCE_ID=2",
          "DOCUMENT_ROOT=" + root_ + "/WebRoot", "PATH_TRANSLATED=" + root_ + "/WebRoot/x.vars",
          "SERVER_ADMIN=admin@korva.test", "HTTPS=off", "HTTP_X_TEST=yes", "SERVER_SOFTWARE=Korva/1.0",
          "SERVER_PORT=" + std::to_string(port_), "REMOTE_ADDR=127.0.0.1"})
        EXPECT_NE(("\n" + vars.body).find("\n" + line + "\n"), std::string::npos) << line << "\n" << vars.body;
    // The same header also appears as a raw name:value line ending in CRLF.
    EXPECT_NE(vars.body.find("HTTP_X_TEST:yes\r\n"), std::string::npos);

    // A default page that a module handles: the module sees it as the script.
    Reply app = Curl("/app/");
    EXPECT_NE(app.body.find("REQUEST_URI=/app/\n"), std::string::npos) << app.body;
    EXPECT_NE(app.body.find("SCRIPT_NAME=/app/index.vars\n"), std::string::npos) << app.body;
    EXPECT_NE(app.body.find("PATH_TRANSLATED=" + root_ + "/WebRoot/app/index.vars\n"), std::string::npos);

    // The first site in file order whose authority matches; port and case ignored.
    Reply other = Curl("/", "-H 'Host: WWW.Example.TEST:99'");
    EXPECT_EQ(other.body, "other home\n");
    // A static site never hands files to modules.
    EXPECT_EQ(Curl("/x.vars", "-H 'Host: www.example.test'").status, 404);
}

// Path info, script names and the client's own URI as a module sees them, with and without a
// rewrite.
TEST_F(KorvadTest, ScriptsTakePathInfoAndSeeTheUriTheClientSent) {
    WriteFile(root_ + "/WebRoot/pic.jpg", "jpeg");
    Start();
    // PATH_INFO arrives decoded as "/slug/a b", while REQUEST_URI keeps the bytes the client sent.
    Reply info = Curl("/app/index.vars/slug/a%20b?q=1");
    ASSERT_EQ(info.status, 200);
    // Entries lacking a final newline get one; REDIRECT_URL already ends in one, so the check
    // demands an empty value when nothing was rewritten.
    for (const std::string& line : std::vector<std::string>{"SCRIPT_NAME=/app/index.vars", "URL=/app/index.vars", "PATH_INFO=/slug/a b",
                                   "REQUEST_URI=/app/index.vars/slug/a%20b?q=1", "QUERY_STRING=q=1",
                                   "PATH_TRANSLATED=" + root_ + "/WebRoot/app/index.vars",
                                   "SCRIPT_FILENAME=" + root_ + "/WebRoot/app/index.vars", "REDIRECT_URL=\n"})
        EXPECT_NE(info.body.find(line + (line.back() == '\n' ? "" : "\n")), std::string::npos) << line << "\n" << info.body;
    // A file that is no script takes no path info: never run as another type.
    EXPECT_EQ(Curl("/pic.jpg/x.vars").status, 404);
    // A trailing slash after a plain file is refused the same way.
    EXPECT_EQ(Curl("/pic.jpg/").status, 404);
    // An escaped extension is the same extension, and modules see it decoded.
    EXPECT_NE(Curl("/app/index.var%73").body.find("SCRIPT_NAME=/app/index.vars\n"), std::string::npos);
    // A path that names no file still goes by its extension (virtual URLs).
    EXPECT_NE(Curl("/virtual/x.vars").body.find("PATH_INFO=\n"), std::string::npos);

    // Through a rewrite: routing follows the new URI, applications see the old.
    Reply moved = Curl("/old/x.vars?k=v");
    // REQUEST_URI and SCRIPT_NAME carry the rewritten path, UNENCODED_URL keeps the client's with
    // its query, REDIRECT_URL the client's path without it, and REDIRECT_STATUS reads 200.
    for (const char* line : {"REQUEST_URI=/new/x.vars?k=v\n", "UNENCODED_URL=/old/x.vars?k=v\n",
                             "REDIRECT_URL=/old/x.vars\n", "REDIRECT_STATUS=200\n", "SCRIPT_NAME=/new/x.vars\n"})
        EXPECT_NE(moved.body.find(line), std::string::npos) << line << moved.body;
}

TEST_F(KorvadTest, RequestHookRewritesTheUri) {
    Start();
    // /old/page.txt exists nowhere; the answer is WebRoot/new/page.txt after the hook's rewrite.
    Reply moved = Curl("/old/page.txt");
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body, "the new page\n");
    Reply denied = Curl("/hook-deny");
    EXPECT_EQ(denied.status, 403);
    // The hook's reason shows up as a list item on the error page.
    EXPECT_NE(denied.body.find("<li>denied by the test hook</li>"), std::string::npos);
}

TEST_F(KorvadTest, BodiesReachModulesWhole) {
    Start();
    // 1 MiB, under the 2048 limit set in SetUp.
    std::string data(1 << 20, '\0');
    // A fixed seed gives the same bytes on every run, so a failure repeats.
    std::mt19937 rng(7);
    // Bytes of any value, line ends among them, so a body treated as text or cut at a NUL would
    // not hash the same.
    for (char& c : data) c = static_cast<char>(rng());
    WriteFile(root_ + "/body.bin", data);
    // A 64-bit FNV-1a hash over the bytes; together with the length it is what the module must
    // print for the body it received.
    unsigned long long fnv = 1469598103934665603ull;
    for (unsigned char c : data) fnv = (fnv ^ c) * 1099511628211ull;
    char expected[80];
    std::snprintf(expected, sizeof expected, "length=%zu fnv=%016llx", data.size(), fnv);

    // --data-binary sends the file's bytes unchanged, unlike curl's -d, which strips newlines.
    const std::string upload = "--data-binary @" + Quote(root_ + "/body.bin");
    for (const char* path : {"/up.readbody", "/up.callback"}) {
        // Once framed by Content-Length, once chunked: with the header given, curl sends the same
        // upload as chunks.
        for (const std::string& framing : {std::string(), std::string("-H 'Transfer-Encoding: chunked'")}) {
            Reply r = Curl(path, upload + " " + framing);
            EXPECT_EQ(r.status, 200) << path << " " << framing;
            EXPECT_NE(r.body.find(expected), std::string::npos) << path << " " << framing << ": " << r.body;
        }
    }
    // No body at all.
    EXPECT_NE(Curl("/up.callback").body.find("length=0 "), std::string::npos);
}

TEST_F(KorvadTest, ModuleEndsTheRequestFromItsOwnThread) {
    Start();
    // The module ends the request from its own thread, after the handler has returned.
    Reply r = Curl("/late.async");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "one two three");
    // No length was known when the header went out, so HTTP/1.1 gets chunks.
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(r.headers["x-answered-by"], "module thread");
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    Reply old = Curl("/late.async", "--http1.0");
    EXPECT_EQ(old.body, "one two three");
    EXPECT_EQ(old.headers["connection"], "close");
}

TEST_F(KorvadTest, KeepAliveAndPipelining) {
    Start();
    // Both requests go in one write; the second asks to close, so Raw's read ends when the server
    // closes.
    const std::string two = "GET /style.css HTTP/1.1\r\nHost: a\r\n\r\nGET /new/page.txt HTTP/1.1\r\nHost: a\r\n"
                            "Connection: close\r\n\r\n";
    std::string answer = Raw(port_, two);
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_NE(answer.find("body { color: red }"), std::string::npos);
    EXPECT_NE(answer.find("the new page"), std::string::npos) << answer;

    // A body the route never reads is skipped, and the connection goes on.
    std::string with_body = "POST /x.vars HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET /new/page.txt "
                            "HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    answer = Raw(port_, with_body);
    EXPECT_NE(answer.find("the new page"), std::string::npos) << answer;
}

TEST_F(KorvadTest, BadRequestsGetTheirStatus) {
    Start();
    // Each case is the raw bytes and the status expected in the first line of the answer.
    struct Case {
        std::string bytes;
        int status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
        {"GET noslash HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"POST /a.readbody HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"POST /a.readbody HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
        {"POST /a.readbody HTTP/1.1\r\nHost: a\r\nContent-Length: 3000000\r\n\r\n", 413},
    };
    // Raw opens a fresh connection per case, so one refusal cannot affect the next.
    for (const Case& c : cases) EXPECT_EQ(StatusOf(Raw(port_, c.bytes)), c.status) << c.bytes.substr(0, 60);

    // Too large through curl too, and chunked past the limit.
    WriteFile(root_ + "/big.bin", std::string(3 << 20, 'x'));
    EXPECT_EQ(Curl("/a.readbody", "--data-binary @" + Quote(root_ + "/big.bin")).status, 413);
    EXPECT_EQ(Curl("/a.readbody", "--data-binary @" + Quote(root_ + "/big.bin") + " -H 'Transfer-Encoding: chunked'")
                  .status,
              413);
    // The server is still fine.
    EXPECT_EQ(Curl("/style.css").status, 200);
}

TEST_F(KorvadTest, SlowAndSilentClientsTimeOut) {
    // Each timeout is one second, so the checks below can bound the time taken.
    Start({"--header-timeout", "1", "--idle-timeout", "1"});
    auto begin = std::chrono::steady_clock::now();
    // Half a request line, then nothing.
    std::string answer = Raw(port_, "GET / HTTP/1.1\r\nHo", 5000ms);
    // 408 rather than silence: the client had begun a request.
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    // Under 4 s, well inside Raw's 5 s wait, so the server's one-second deadline ended the
    // connection, not the client's read.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    // A connection that never says anything is closed without a word.
    EXPECT_EQ(Raw(port_, "", 5000ms), "");
}

TEST_F(KorvadTest, ModuleThatNeverEndsIsTimedOut) {
    // The body module's .never route never ends its request; after one second the server answers
    // for it.
    Start({"--request-timeout", "1"});
    Reply r = Curl("/stuck.never");
    EXPECT_EQ(r.status, 504);
    // The error log names the module that left the request open.
    EXPECT_NE(ErrorLog().find("request not ended by body"), std::string::npos) << ErrorLog();
    EXPECT_EQ(Curl("/style.css").status, 200);
    // Exit status 0: the stuck request does not keep the server from stopping.
    EXPECT_EQ(Stop(), 0);
}

TEST_F(KorvadTest, MaxConnRefusesTheConnectionBeyond) {
    // 11 is the length of "MaxConn=100".
    settings_.replace(settings_.find("MaxConn=100"), 11, "MaxConn=2");
    Start();
    std::this_thread::sleep_for(300ms);  // the start-up probe's connection is gone
    // Two kept-alive connections, each served once so both surely count.
    int held[2];
    for (int& fd : held) {
        fd = Connect(port_);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /style.css HTTP/1.1\r\nHost: a\r\n\r\n";
        // MSG_NOSIGNAL keeps a send on a closed socket from raising SIGPIPE in the test.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The connection stays open, so ReadAll returns when its 500 ms run out.
        EXPECT_EQ(StatusOf(ReadAll(fd, 500ms)), 200);
    }
    Reply refused = Curl("/style.css");
    // The third client gets a 503 telling it to close, not a silent drop.
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["connection"], "close");
    close(held[0]);
    std::this_thread::sleep_for(300ms);
    // Closing one held connection frees a slot for the next request.
    EXPECT_EQ(Curl("/style.css").status, 200);
    close(held[1]);
}

TEST_F(KorvadTest, PluginsLoadFromThePluginsDirectoryAndAreFreedAtStop) {
    // The unloadable plugin sits between two loadable ones, and its path is relative: the log line
    // shows it resolved against root_/Plugins.
    plugin_list_ = "Enabled=body,broken,hook\r\nbody=" + std::string(KORVA_TEST_PLUGINS) +
                   "/korvad_test_body.so\r\nbroken=Plugins/none.so\r\nhook=" + std::string(KORVA_TEST_PLUGINS) +
                   "/korvad_test_hook.so\r\n";
    Start();
    // The module checks the current directory at its initialisation.
    EXPECT_EQ(Curl("/x.async").body, "one two three");
    // Startup goes on past the failure; only a log line records it.
    EXPECT_NE(ErrorLog().find("plugin broken: cannot load " + root_ + "/Plugins/none.so"), std::string::npos)
        << ErrorLog();
    EXPECT_EQ(Stop(), 0);
    // The module's farewell message appears only once Stop has unloaded it.
    EXPECT_NE(ErrorLog().find("test body module freed"), std::string::npos) << ErrorLog();
}

TEST_F(KorvadTest, StopLetsRunningRequestsFinish) {
    Start();
    int idle = Connect(port_);  // an idle kept-alive connection must not hold the stop up
    std::string answer;
    // Raw blocks until the server closes or 2 s pass, so the client runs on its own thread while
    // the test stops the server.
    std::thread client([&] { answer = Raw(port_, "GET /late.async?slow HTTP/1.1\r\nHost: a\r\n\r\n", 2000ms); });
    std::this_thread::sleep_for(200ms);  // the module is still working on it
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop(), 0);
    // Stop must return within 3 s although a request is still in flight.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    client.join();
    EXPECT_EQ(StatusOf(answer), 200);
    // The running answer finishes but tells the client the connection will not be reused.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // The last chunk, "three" (5 bytes), followed by the zero chunk: the whole body arrived.
    EXPECT_NE(answer.find("5\r\nthree\r\n0\r\n\r\n"), std::string::npos) << answer;
    close(idle);
}

TEST_F(KorvadTest, ParallelClients) {
    Start();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // 8 threads of 10 sequential requests each; all 80 must come back whole.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                std::string answer = Raw(port_, "GET /late.async HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
                if (StatusOf(answer) == 200 && answer.find("5\r\nthree\r\n0\r\n\r\n") != std::string::npos) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}

TEST_F(KorvadTest, StatusPageCountsTraffic) {
    plugin_list_ = "Enabled=korva_status\r\nkorva_status=" + std::string(KORVA_ROOT_OUT) +
                   "/Plugins/korva_status.so\r\n";
    handlers_ = "Enabled=perf\r\nperf=korva_status\r\n";
    // The plugin strings are set before this check, but nothing starts until after it.
    if (!fs::exists(std::string(KORVA_ROOT_OUT) + "/Plugins/korva_status.so")) GTEST_SKIP() << "korva_status not built";
    Start();
    auto up_total = [&](const Reply& r) {
        // "总流量: 上行 N B" in GBK: the number after the last "{...}" line's first total.
        std::size_t b = r.body.rfind(" B, ");
        // The space before the number marks where it begins; only its digits are kept, so any
        // separator inside it is dropped.
        std::size_t a = r.body.rfind(' ', b - 1);
        std::string digits;
        for (char c : r.body.substr(a + 1, b - a - 1))
            if (c >= '0' && c <= '9') digits += c;
        return std::atoll(digits.c_str());
    };
    Reply first = Curl("/status.perf");
    ASSERT_EQ(first.status, 200);
    // The status page answers in GB2312, not UTF-8.
    EXPECT_EQ(first.headers["content-type"], "text/html; charset=gb2312");
    // The page lists each listener as {address,port}.
    EXPECT_NE(first.body.find("{127.0.0.1," + std::to_string(port_) + "}"), std::string::npos) << first.body;
    Curl("/style.css");
    Reply second = Curl("/status.perf");
    // The request for style.css in between raises the uploaded total.
    EXPECT_GT(up_total(second), up_total(first));
    // Only the exact lower-case path with no query reaches the status page; other spellings get
    // 403.
    EXPECT_EQ(Curl("/STATUS.PERF").status, 403);
    EXPECT_EQ(Curl("/status.perf?x=1").status, 403);
}

// What /proc says of a process: a "Name:\tvalue" line of its status file.
long ProcStatus(pid_t pid, const std::string& key) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = text.find("\n" + key + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
}

// How many sockets a process holds open.
int OpenSockets(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec).string().starts_with("socket:")) ++n;
    }
    return n;
}

// One answer that fits in a segment, from a kept-alive connection.
std::string ReadOnce(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return {};
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Keeps `count` more descriptors open in this process possible.
void AllowDescriptors(rlim_t count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < count) {
        limit.rlim_cur = std::min(count, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST_F(KorvadTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    Start();
    // Each body is itself a request: a server that misreads the framing
    // answers it as a second request (request smuggling).
    const std::string inner = "GET /style.css HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string post = "POST /a.readbody HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string head;
        int status;
    } cases[] = {
        {post + "Transfer-Encoding: gzip\r\n", 400},
        {post + "Transfer-Encoding: identity\r\n", 400},
        {post + "Transfer-Encoding: xchunked\r\n", 400},
        {post + "Transfer-Encoding: chunked, identity\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
        {post + "Transfer-Encoding: chunked, chunked\r\n", 400},
        {post + "Transfer-Encoding: gzip, chunked\r\n", 501},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 38\r\n", 400},
        {post + "Content-Length: 38\r\nContent-Length: 38\r\n", 400},
        {post + "Content-Length: +38\r\n", 400},
        {"POST /a.readbody HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n", 400},
        {post + "Host: b\r\n", 400},
        {post + "X-Folded: a\r\n b\r\n", 400},
        {post + "Content-Length : 38\r\n", 400},
    };
    for (const Case& c : cases) {
        // A one-second read is enough: a correct server answers once and closes.
        std::string answer = Raw(port_, c.head + "\r\n" + inner, 1000ms);
        EXPECT_EQ(StatusOf(answer), c.status) << c.head;
        // Searching from position 1 skips the first status line; any further "HTTP/1.1" means the
        // inner request got its own answer.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer for:\n" << c.head << answer;
    }
    // Lines ended by LF alone are refused at once, not awaited until the time-out.
    const auto sent = std::chrono::steady_clock::now();
    const std::string bare = Raw(port_, "GET /style.css HTTP/1.1\nHost: a\n\n", 1000ms);
    EXPECT_EQ(StatusOf(bare), 400) << bare;
    // Ten seconds is far under the header timeout at its default, as the comment above requires.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
    // Well-framed bodies, chunked or not, are still read and the connection kept.
    std::string two = Raw(port_, post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + inner, 1000ms);
    EXPECT_EQ(StatusOf(two), 200) << two;
    // Searching from offset 10 skips the first answer's status line to find the second.
    EXPECT_NE(two.find("HTTP/1.1 200", 10), std::string::npos) << two;
}

TEST_F(KorvadTest, HeadersThatCouldPoseAsOthersNeverReachModules) {
    Start();
    // "X-Remote-User!" and "X_Remote_User" would both turn into a variable ending REMOTE_USER once
    // punctuation became underscores, and Proxy would become HTTP_PROXY, which some libraries read
    // as their proxy setting.
    Reply vars = Curl("/app/", "-H 'X-Remote-User!: a' -H 'X_Remote_User: b' -H 'Proxy: http://evil.test' "
                               "-H 'X-Test: yes'");
    ASSERT_EQ(vars.status, 200);
    EXPECT_EQ(vars.body.find("REMOTE_USER"), std::string::npos) << vars.body;
    EXPECT_EQ(vars.body.find("PROXY"), std::string::npos) << vars.body;
    // An ordinary header still passes, so the check is not just dropping everything.
    EXPECT_NE(vars.body.find("HTTP_X_TEST=yes"), std::string::npos) << vars.body;
}

TEST_F(KorvadTest, HiddenSegmentsAreNotFound) {
    // Adds "private" to the segments hidden by default.
    settings_ += "HiddenSegments=private\r\n";
    for (const char* file : {".git/config", ".env", ".htaccess", "sub/.hidden", "Web.config", "bin/app.dll",
                             "App_Data/db.mdf", "app_code/x.cs", "private/x.txt", ".well-known/acme-challenge/t"})
        WriteFile(root_ + "/WebRoot/" + file, "secret\n");
    Start();
    // Names are matched without regard to case and after decoding (%2Eenv), whole directories too,
    // and handler routes such as /app/.x.vars are hidden even though no such file exists.
    for (const char* path : {"/.git/config", "/.git/", "/.env", "/%2Eenv", "/.htaccess", "/sub/.hidden",
                             "/WEB.CONFIG", "/Bin/app.dll", "/app_data/db.mdf", "/App_Code/x.cs", "/private/x.txt",
                             "/app/.x.vars", "/bin/x.readbody"})
        EXPECT_EQ(Curl(path).status, 404) << path;
    // .well-known is the one dot segment still served.
    EXPECT_EQ(Curl("/.well-known/acme-challenge/t").body, "secret\n");
    Reply listing = Curl("/sub/");
    // Hidden entries are left out of listings as well.
    EXPECT_EQ(listing.body.find(".hidden"), std::string::npos) << listing.body;
}

TEST_F(KorvadTest, SecondServerOnTheSameRootRefusesAndTouchesNothing) {
    const bool status = fs::exists(std::string(KORVA_ROOT_OUT) + "/Plugins/korva_status.so");
    if (status)
        plugin_list_ = "Enabled=hook,body,korva_status\r\nhook=" + std::string(KORVA_TEST_PLUGINS) +
                       "/korvad_test_hook.so\r\nbody=" + std::string(KORVA_TEST_PLUGINS) +
                       "/korvad_test_body.so\r\nkorva_status=" + std::string(KORVA_ROOT_OUT) +
                       "/Plugins/korva_status.so\r\n";
    // Both servers are told the same status record, as two real ones would be.
    const std::string record = "/korva-e2e-second-" + std::to_string(getpid());
    WriteConfig();
    ASSERT_TRUE(korvad_.Start(root_, {}, {{"KORVA_STATUS_SHM", record}}));
    ASSERT_TRUE(korvad_.WaitListening(port_));
    korva::testing::KorvadProcess second;
    ASSERT_TRUE(second.Start(root_, {}, {{"KORVA_STATUS_SHM", record}}));
    // Polls for up to 5 s until the second server says why it refuses.
    for (int i = 0; i < 50 && second.Output().find("already serving") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    // Exit status 1: the second server gives up.
    EXPECT_EQ(second.Stop(), 1);
    // The refusal names the first server's process id.
    EXPECT_NE(second.Output().find("pid " + std::to_string(korvad_.pid())), std::string::npos) << second.Output();
    EXPECT_EQ(Curl("/x.async").body, "one two three");
    if (status) {
        // Without the sleep the record might be read before any round could have rewritten it.
        std::this_thread::sleep_for(1500ms);  // a publishing round of the first server
        auto text = korva::platform::ReadSharedText(record);
        ASSERT_TRUE(text.has_value()) << "the first server's status record is gone";
        // The record still ends with the first server's id: the second never overwrote it.
        EXPECT_TRUE(text->ends_with("|" + std::to_string(korvad_.pid()))) << *text;
    }
    EXPECT_EQ(Stop(), 0);
    EXPECT_NE(ErrorLog().find("test body module freed"), std::string::npos);
}

TEST_F(KorvadTest, DescriptorLimitGives503ThenRecovers) {
    korvad_.max_open_files = 200;  // (200 - reserve) / 2 = 36 connections
    Start();
    // The logged limit is derived from the descriptor limit, as the arithmetic on max_open_files
    // says.
    EXPECT_NE(ErrorLog().find("at most 36 connections"), std::string::npos) << ErrorLog();
    std::this_thread::sleep_for(300ms);
    std::vector<int> held;
    int refused = 0;
    const std::string request = "GET /style.css HTTP/1.1\r\nHost: a\r\n\r\n";
    // Each connection that gets 200 stays open, so the first 36 fill the limit and the remaining
    // 24 of the 60 are refused.
    for (int i = 0; i < 60; ++i) {
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer = ReadOnce(fd);
        if (StatusOf(answer) == 503) {
            ++refused;
            // Refusals due to the descriptor limit tell the client when to try again.
            EXPECT_NE(answer.find("Retry-After:"), std::string::npos);
            close(fd);
        } else {
            EXPECT_EQ(StatusOf(answer), 200);
            held.push_back(fd);
        }
    }
    EXPECT_EQ(held.size(), 36u);
    EXPECT_EQ(refused, 24);
    for (int fd : held) close(fd);
    // The pause lets the server see the closes before the recovery check.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Curl("/style.css").status, 200);
    // One line for the burst, not one per refused connection.
    const std::string log = ErrorLog();
    std::size_t lines = 0;
    // Counts every "connection limit" in the log; 24 refusals must still produce one line.
    for (std::size_t at = log.find("connection limit"); at != std::string::npos; at = log.find("connection limit", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(KorvadTest, BodyTrickledBelowTheMinimumRateIsCutWith408) {
    Start({"--io-timeout", "1"});
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // 100 bytes promised, of which only 12 will come.
    const std::string head = "POST /a.readbody HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    auto begin = std::chrono::steady_clock::now();
    // One byte every 300 ms: progress all the time, but far below the rate.
    for (int i = 0; i < 12; ++i) {
        send(fd, "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(300ms);
    }
    std::string answer = ReadAll(fd, 2000ms);
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    // Twelve sends take about 3.6 s; the 408 must come well before 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    close(fd);
}

TEST_F(KorvadTest, ModuleIsDoneWhileItsClientReadsNothing) {
    Start();
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // The query asks the .big route for 30,000,000 bytes, far more than the socket buffers hold
    // while nobody reads.
    const std::string request = "GET /x.big?30000000 HTTP/1.1\r\nHost: a\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Up to 10 s for the module to log that it has written everything, while the client has read
    // nothing.
    for (int i = 0; i < 100 && ErrorLog().find("big answer written") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(ErrorLog().find("big answer written"), std::string::npos) << "the module still waits for the client";
    // Other clients are still served while this answer is parked.
    EXPECT_EQ(Curl("/style.css").status, 200);
    // The whole answer is still there for the client.
    std::size_t total = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        // Only the last recv's tail is checked for the final zero chunk, and only once more than
        // 30,000,020 bytes have arrived, so body bytes that look like it cannot end the loop
        // early.
        if (total > 30000000 + 20 && std::string_view(buffer, static_cast<std::size_t>(n)).ends_with("0\r\n\r\n")) break;
    }
    EXPECT_GT(total, 30000000u);
    close(fd);
}

TEST_F(KorvadTest, ClientThatLeavesAWaitingRequestIsLetGo) {
    Start();
    // The harness's own look at the port may still be closing.
    int before = OpenSockets(korvad_.pid());
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        const int now = OpenSockets(korvad_.pid());
        if (now == before) break;
        before = now;
    }
    // Gone at once, and after korvad has looked at the request.
    for (auto stay : {20ms, 600ms}) {
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /stuck.never HTTP/1.1\r\nHost: a\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // 20 ms likely closes before the request is read, 600 ms after it has been handed to the
        // module.
        std::this_thread::sleep_for(stay);
        close(fd);
        // Up to 2 s for the server to drop the socket.
        for (int i = 0; i < 40 && OpenSockets(korvad_.pid()) > before; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(OpenSockets(korvad_.pid()), before) << "a request whose client left after " << stay.count()
                                                      << " ms still holds its connection";
    }
    // The request ended because the client left, not through the request timeout.
    EXPECT_EQ(ErrorLog().find("request not ended"), std::string::npos) << ErrorLog();
}

TEST_F(KorvadTest, UnfinishedLargeBodiesAreSpooledNotHeld) {
    // 18 is the length of "LimitBodySize=2048"; 9000 lets 7 MiB per client through without a 413.
    settings_.replace(settings_.find("LimitBodySize=2048"), 18, "LimitBodySize=9000");
    Start();
    const long before = ProcStatus(korvad_.pid(), "VmRSS");
    std::vector<int> clients;
    const std::string chunk(1 << 20, 'x');
    char size_line[32];
    // The chunk size in hex, here "100000\r\n" for 1 MiB.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    // 40 clients of 7 MiB each, 280 MiB in all, none of them finished.
    for (int i = 0; i < 40; ++i) {
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        std::string head = "POST /a.readbody HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (int k = 0; k < 7; ++k) {
            send(fd, size_line, std::strlen(size_line), MSG_NOSIGNAL);
            send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            send(fd, "\r\n", 2, MSG_NOSIGNAL);
        }
        clients.push_back(fd);  // and the body never ends
    }
    // Gives the server time to take in what was sent before memory is measured.
    std::this_thread::sleep_for(500ms);
    const long during = ProcStatus(korvad_.pid(), "VmRSS");
    // VmRSS is in kB, so the bound is 64 MB, far under the 280 MB uploaded.
    EXPECT_LT(during - before, 64 * 1024) << "kB; 280 MB of bodies must not be held in memory";
    for (int fd : clients) close(fd);
    EXPECT_EQ(Curl("/style.css").status, 200);
}

TEST_F(KorvadTest, IdleConnectionsCostNoThreads) {
    // High enough that MaxConn never refuses one of the 2,000 clients.
    settings_.replace(settings_.find("MaxConn=100"), 11, "MaxConn=30000");
    // Without the request hook the opening requests are answered on the I/O
    // threads: what is counted is what idle connections cost, not the workers
    // that a burst of 2,000 hooked requests grows (slowly so under a sanitizer).
    plugin_list_ = "Enabled=body\r\nbody=" + std::string(KORVA_TEST_PLUGINS) + "/korvad_test_body.so\r\n";
    Start();
    // This process needs about 2,000 sockets, plus its own descriptors.
    AllowDescriptors(4200);
    std::vector<int> clients;
    const std::string request = "GET /style.css HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int i = 0; i < 2000; ++i) {
        int fd = Connect(port_);
        // Stops on the first failed connect; the count check below then reports it.
        if (fd < 0) break;
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    for (int fd : clients) EXPECT_EQ(StatusOf(ReadOnce(fd)), 200);
    EXPECT_EQ(clients.size(), 2000u);
    // Fewer than 16 threads while 2,000 connections stay open.
    EXPECT_LT(ProcStatus(korvad_.pid(), "Threads"), 16);
    for (int fd : clients) close(fd);
}

// ---------------------------------------------------------------- gzip

std::string Gzip(const std::string& text) {
    z_stream s{};
    // A windowBits of 16 + MAX_WBITS asks zlib for a gzip wrapper, not raw zlib data.
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Extra bytes beyond deflateBound give room so that the single Z_FINISH call can finish.
    std::string out(deflateBound(&s, text.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to what deflate wrote.
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

// Text that deflate shrinks, and is not the same few bytes over and over.
std::string Stylesheet(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += ".rule-" + std::to_string(i * 7919 % 100003) + " { margin: " + std::to_string(i % 17) + "px; }\n";
    // Cut to the exact size, possibly mid-line.
    text.resize(size);
    return text;
}

class KorvadGzipTest : public KorvadTest {
protected:
    void SetUp() override {
        KorvadTest::SetUp();
        // 20,000 bytes: above the 1 KB threshold and small enough for the small-file cache.
        WriteFile(root_ + "/WebRoot/big.css", css_);
        WriteFile(root_ + "/WebRoot/huge.js", js_);  // beyond the small-file cache: streamed
        // Compresses extremely well, but a picture type is never compressed.
        WriteFile(root_ + "/WebRoot/logo.png", std::string(20000, 'p'));
        WriteFile(root_ + "/WebRoot/app.svg", Stylesheet(3000));
        // The sibling's content differs from app.svg, so each test can tell which file was sent.
        WriteFile(root_ + "/WebRoot/app.svg.gz", Gzip(sibling_text_));
    }

    const std::string css_ = Stylesheet(20000);
    const std::string js_ = Stylesheet(300000);
    const std::string sibling_text_ = "<svg>from the precompressed sibling</svg>";
    // The header without --compressed: curl leaves the body encoded, so tests see the raw bytes.
    const std::string gzip_ = "-H " + Quote("Accept-Encoding: gzip");
};

TEST_F(KorvadGzipTest, TextIsCompressedForClientsThatAcceptIt) {
    Start();
    for (const char* path : {"/big.css", "/huge.js"}) {
        const std::string& original = std::string(path) == "/big.css" ? css_ : js_;
        for (int round = 0; round < 2; ++round) {  // the second one from the small-file cache
            Reply decoded = Curl(path, "--compressed");
            EXPECT_EQ(decoded.status, 200) << path;
            EXPECT_EQ(decoded.headers["content-encoding"], "gzip") << path;
            EXPECT_EQ(decoded.headers["vary"], "Accept-Encoding") << path;
            // A compressed answer's length is unknown when the header goes out, so no
            // Content-Length.
            EXPECT_EQ(decoded.headers["content-length"], "") << path;
            EXPECT_TRUE(decoded.body == original) << path;
        }
        Reply raw = Curl(path, gzip_);
        EXPECT_EQ(raw.headers["content-encoding"], "gzip") << path;
        EXPECT_EQ(raw.headers["transfer-encoding"], "chunked") << path;
        // The raw body must be under a third of the original, as well as decode to it.
        EXPECT_LT(raw.body.size(), original.size() / 3) << path;
        EXPECT_TRUE(Gunzip(raw.body) == original) << path;
    }
    // A revalidation says that the answer varies, as the full answer did.
    Reply first = Curl("/big.css");
    EXPECT_EQ(first.headers["vary"], "Accept-Encoding");
    Reply again = Curl("/big.css", "-H " + Quote("If-Modified-Since: " + first.headers["last-modified"]));
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.headers["vary"], "Accept-Encoding");
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    Reply old = Curl("/big.css", "-0 " + gzip_);
    EXPECT_EQ(old.headers["content-encoding"], "gzip");
    EXPECT_EQ(old.headers["content-length"], "");
    EXPECT_EQ(old.headers["connection"], "close");
    EXPECT_TRUE(Gunzip(old.body) == css_);

    // Several requests on one connection, compressed ones between others.
    Reply row = Curl("/big.css", "--compressed " + Quote(korva::testing::LocalUrl(port_, "/huge.js")) +
                                     " -o /dev/null " + Quote(korva::testing::LocalUrl(port_, "/style.css")) +
                                     " -o /dev/null");
    EXPECT_EQ(row.curl_exit, 0) << row.curl_message;
    EXPECT_TRUE(row.body == js_);

    // The access log counts the bytes that went out.
    const std::string access = ReadFile(root_ + "/Logs/access.log");
    const std::string line = "\"GET /big.css HTTP/1.1\" 200 ";
    const std::size_t at = access.find(line);
    ASSERT_NE(at, std::string::npos) << access;
    // The logged count is of bytes sent, so for a compressed answer it is under half the file's
    // 20,000.
    const long logged = std::atol(access.c_str() + at + line.size());
    EXPECT_GT(logged, 0);
    EXPECT_LT(logged, static_cast<long>(css_.size() / 2)) << access;
}

TEST_F(KorvadGzipTest, AnswersStayAsTheyAreWhereCompressingIsWrongOrUseless) {
    Start();
    struct Case {
        const char* what;
        std::string path, options;
        // Whether Vary is expected: yes for big.css, which could have been compressed; no for the
        // small and picture files, which never are.
        bool varies;
    };
    const Case cases[] = {
        {"no Accept-Encoding", "/big.css", "", true},
        {"identity only", "/big.css", "-H " + Quote("Accept-Encoding: identity"), true},
        {"gzip refused", "/big.css", "-H " + Quote("Accept-Encoding: gzip;q=0, *"), true},
        {"under 1 KB", "/style.css", gzip_, false},
        {"a picture", "/logo.png", gzip_, false},
    };
    for (const Case& c : cases) {
        Reply r = Curl(c.path, c.options);
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.headers["content-encoding"], "") << c.what;
        // An answer left as it is keeps an exact Content-Length.
        EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << c.what;
        EXPECT_EQ(r.headers["vary"], c.varies ? "Accept-Encoding" : "") << c.what;
        EXPECT_EQ(r.body, ReadFile(root_ + "/WebRoot" + c.path)) << c.what;
    }
    // A range is cut from the file as it is, never from a compressed body.
    Reply part = Curl("/big.css", gzip_ + " -r 0-99");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers["content-encoding"], "");
    // The range answer still says it varies, as a full answer for the same file would.
    EXPECT_EQ(part.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(part.body, ReadFile(root_ + "/WebRoot/big.css").substr(0, 100));
    // HEAD says what GET would as nginx does: the length as it is, nothing compressed.
    for (const char* path : {"/big.css", "/huge.js"}) {
        std::string head = Raw(port_, std::string("HEAD ") + path +
                                          " HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(StatusOf(head), 200) << path;
        EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(ReadFile(root_ + "/WebRoot" + path).size())),
                  std::string::npos) << head;
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body after the header";
    }
    // A client's current copy is still current.
    Reply first = Curl("/big.css", "--compressed");
    // --compressed sends Accept-Encoding, so the revalidation goes through the compressing path.
    Reply again = Curl("/big.css", "--compressed -H " + Quote("If-Modified-Since: " + first.headers["last-modified"]));
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
}

TEST_F(KorvadGzipTest, ModuleAnswersAreCompressedToo) {
    Start();
    // Written in pieces without a length, from the module's own thread.
    Reply streamed = Curl("/x.async", "--compressed");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.headers["content-encoding"], "gzip");
    EXPECT_EQ(streamed.headers["x-answered-by"], "module thread");
    EXPECT_EQ(streamed.body, "one two three");
    // With a length, beyond 1 KB.
    const std::string padding(1500, 'v');
    Reply sized = Curl("/x.vars", gzip_ + " -H " + Quote("X-Test: " + padding));
    EXPECT_EQ(sized.headers["content-encoding"], "gzip");
    EXPECT_EQ(sized.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(sized.headers["content-length"], "");
    EXPECT_NE(Gunzip(sized.body).find("HTTP_X_TEST=" + padding + "\n"), std::string::npos) << sized.body;
    // Not an answer of a type that shrinks.
    Reply octets = Curl("/x.big?5000", gzip_);
    EXPECT_EQ(octets.headers["content-encoding"], "");
    EXPECT_EQ(octets.body, std::string(5000, 'b'));
}

TEST_F(KorvadGzipTest, PrecompressedSiblingIsSentInTheFilesPlace) {
    Start();
    const std::string gz = ReadFile(root_ + "/WebRoot/app.svg.gz");
    Reply r = Curl("/app.svg", gzip_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-encoding"], "gzip");
    // The type comes from app.svg, not from the .gz name.
    EXPECT_EQ(r.headers["content-type"], "image/svg+xml");
    EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
    // The sibling's own length, known in advance, unlike compressing on the fly.
    EXPECT_EQ(r.headers["content-length"], std::to_string(gz.size()));
    EXPECT_EQ(r.body, gz) << "the sibling's bytes, not compressed again";
    // Decoded, the body is the sibling's text rather than app.svg's, showing the sibling was sent.
    EXPECT_EQ(Curl("/app.svg", "--compressed").body, sibling_text_);

    // Without Accept-Encoding the plain file goes out, still marked as varying.
    Reply plain = Curl("/app.svg");
    EXPECT_EQ(plain.headers["content-encoding"], "");
    EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(plain.body, ReadFile(root_ + "/WebRoot/app.svg"));

    std::string head = Raw(port_, "HEAD /app.svg HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    // HEAD reports the sibling's length, as GET with gzip would send.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(gz.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body after the header";

    // The sibling answer carries Last-Modified and honours it.
    Reply again = Curl("/app.svg", gzip_ + " -H " + Quote("If-Modified-Since: " + r.headers["last-modified"]));
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.headers["vary"], "Accept-Encoding");
    // A .gz asked for by its own name is just a file.
    EXPECT_EQ(Curl("/app.svg.gz", gzip_).headers["content-encoding"], "");
}

TEST_F(KorvadGzipTest, NothingIsCompressedWhenGzipIsOff) {
    // Appended last, so it is the setting in force.
    settings_ += "EnableGZIP=False\r\n";
    Start();
    for (const char* path : {"/big.css", "/huge.js", "/app.svg", "/x.async"}) {
        Reply r = Curl(path, gzip_);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.headers["content-encoding"], "") << path;
        // No Vary either: with gzip off nothing depends on Accept-Encoding.
        EXPECT_EQ(r.headers["vary"], "") << path;
        // The .async answer is produced by the module, not read from a file.
        if (std::string(path) != "/x.async") {
            EXPECT_TRUE(r.body == ReadFile(root_ + "/WebRoot" + path)) << path;
        }
    }
}
}  // namespace
