// fcgi_bridge.so through the in-memory host: real php-cgi processes for the
// main paths, the fake application for the faults.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "host/testing/test_host.h"
#include "platform/codepage.h"

namespace korva {
namespace {

namespace fs = std::filesystem;

const char* const kFaultModes[] = {"unknown", "garbage", "short", "close", "silent",
                                   "die",     "stderr",  "big",   "cut"};

const std::string kFrameStart =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\" /><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1, maximum-scale=1\" /><title>FastCGI "
    "插件错误</title></head><body><h1>FastCGI 插件错误</h1><p>";
const std::string kFrameEnd =
    "</p><hr /><address>FastCGI KVAPI Extension for Korva Web Server</address></body></html>";
const std::string kBusyBody = kFrameStart + "服务器错误，无法连接到 FastCGI 服务。" + kFrameEnd;
const std::string kBindPathBody =
    kFrameStart + "无法初始化管道或套接字的绑定路径。请检查配置文件中 BindPath 的设置项。" + kFrameEnd;

// Live children of this process running `name`.
std::vector<pid_t> Children(const std::string& name) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == getpid() && comm == name && state != 'Z') out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

// Live children of this process whose command line holds `word`.
std::vector<pid_t> ChildrenWith(const std::string& name, const std::string& word) {
    std::vector<pid_t> out;
    for (pid_t pid : Children(name)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(word) != std::string::npos) out.push_back(pid);
    }
    return out;
}

int OpenDescriptors() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

class FastCgiModule : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("fcgi_module_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "Plugins");
        fs::create_directories(root_ / "WebRoot");
        fs::create_directories(root_ / "run");
        setenv("KORVA_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("KORVA_FCGI_IO_TIMEOUT", IoTimeout(), 1);

        // A copy beside the scripts: as root the module runs it as an
        // unprivileged user, who may not reach into the build directory.
        const fs::path fake = root_ / "fcgi_fake_app";
        fs::copy_file(FAKE_APP, fake);

        std::ofstream ini(root_ / "Plugins" / "fcgi_bridge.ini");
        ini << "[FastCGI]\r\n" << GlobalSettings() << "StartServers=2\r\nIncrementServers=2\r\nMaxServers=6\r\n"
               "Applications=php";
        for (const char* mode : kFaultModes) ini << ",fake_" << mode;
        ini << ",shared,template";
        if (WithUnstartable()) ini << ",quits,missing";
        ini << "\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=php-test\r\n";
        // Applications that cannot start: one exits at once, one does not
        // exist. Their retries open and close descriptors now and then, so
        // only the tests about them have them.
        ini << "[quits]\r\nAppPath=/bin/false\r\nExtension=.quits\r\nBindPath=quits\r\n"
               "StartServers=1\r\n[missing]\r\nAppPath=/nonexistent/php-cgi\r\n"
               "Extension=.missing\r\nBindPath=missing\r\nStartServers=1\r\n";
        // Two selectors on one socket, with a limit that only holds if they count together.
        ini << "[shared]\r\nAppPath=" << fake.string() << "\r\nArgs=fake slow shared\r\n"
               "Extension=.sa,.sb\r\nBindPath=fake-shared\r\nStartServers=1\r\n"
               "IncrementServers=1\r\nMaxServers=2\r\nEnvironment=NOEQUALS,A=1\r\n";
        ini << "[template]\r\nAppPath=" << fake.string() << "\r\nExtension=.tpl\r\n";
        for (const char* mode : kFaultModes) {
            ini << "[fake_" << mode << "]\r\nAppPath=" << fake.string() << "\r\nArgs=fake " << mode
                << "\r\nExtension=." << mode << "\r\nBindPath=fake-" << mode
                << "\r\nStartServers=1\r\n";
        }
        ini.close();
        Script("info.php",
               "<?php header('Content-Type: text/plain');\n"
               "foreach (['REQUEST_METHOD','QUERY_STRING','SCRIPT_NAME','HTTP_HOST',"
               "'CONTENT_LENGTH','FCGI_INTERFACE'] as $k) echo $k, '=', $_SERVER[$k] ?? '', \"\\n\";\n"
               "echo 'b=', $_GET['b'] ?? '', \"\\n\";\n");
        Script("echo.php",
               "<?php header('Content-Type: application/octet-stream');"
               " echo file_get_contents('php://input');");
        Script("status.php", "<?php http_response_code(404); header('X-Test: set'); echo 'gone';");
        Script("sleep.php", "<?php sleep(2); echo 'late';");
        Script("suicide.php", "<?php posix_kill(posix_getpid(), 9);");
        // The fake applications' scripts exist too: the module sends no
        // request for a missing script to any application.
        for (const char* mode : kFaultModes) Script(std::string("x.") + mode, "");
        for (const char* name : {"x.sa", "x.sb", "x.quits", "x.missing", "x.silent"}) Script(name, "");

        plugin_ = host_.Load(testing::TestHost::PluginPath("fcgi_bridge"),
                             (root_ / "Plugins").string());
        ASSERT_NE(plugin_, nullptr);
    }
    void TearDown() override {
        host_.Free();
        fs::remove_all(root_);
    }
    virtual const char* IoTimeout() const { return "3"; }
    virtual bool WithUnstartable() const { return false; }
    virtual std::string GlobalSettings() const { return ""; }
    void Script(const std::string& name, const std::string& text) {
        std::ofstream(root_ / "WebRoot" / name) << text;
    }
    testing::Response Get(const std::string& path, const std::string& query = "",
                          const std::string& method = "GET", const std::string& body = "",
                          std::size_t chunk = 65536) {
        testing::TestRequest r;
        r.info.method = method;
        r.info.path = path;
        r.info.query = query;
        r.info.document_root = (root_ / "WebRoot").string();
        r.info.headers = {{"Host", "alpha"}};
        r.body = body;
        r.body_chunk = chunk;
        return host_.Send(r, plugin_, std::chrono::seconds(20));
    }
    void ExpectBusyPage(const testing::Response& r, const std::string& what) {
        EXPECT_TRUE(r.finished) << what;
        EXPECT_EQ(r.status, 503) << what;
        EXPECT_EQ(r.reason, "Server too busy") << what;
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << what;
        EXPECT_TRUE(r.body == kBusyBody) << what << ": " << r.body.substr(0, 200);
    }

    fs::path root_;
    testing::TestHost host_;
    host::Plugin* plugin_ = nullptr;
};

TEST_F(FastCgiModule, PluginInformation) {
    std::string name, version, author, description;
    plugin_->GetInfo(&name, &version, &author, &description);
    EXPECT_EQ(name, "FastCGI");
    EXPECT_EQ(version, "1.2");
    EXPECT_EQ(author, "Oskel");
    EXPECT_EQ(platform::GbkToUtf8(description),
              "FastCGI 处理插件。集成动态进程池，上下文安全设置，FastCGI 程序与多路径绑定的支持。");
    EXPECT_EQ(Children("php-cgi").size(), 2u);  // StartServers at initialisation
}

TEST_F(FastCgiModule, PhpAnswersRequests) {
    testing::Response r = Get("/info.php", "a=1&b=two");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(r.body,
              "REQUEST_METHOD=GET\nQUERY_STRING=a=1&b=two\nSCRIPT_NAME=/info.php\n"
              "HTTP_HOST=alpha\nCONTENT_LENGTH=0\nFCGI_INTERFACE=KVAPI\nb=two\n");

    r = Get("/status.php");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("X-Test"), "set");
    EXPECT_EQ(r.body, "gone");

    EXPECT_FALSE(r.aborted);

    r = Get("/echo.php", "", "POST");  // an empty body is not waited for
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
}

TEST_F(FastCgiModule, PostBodyArrivesIntact) {
    std::string body(100000, '\0');
    std::mt19937 rng(7);
    for (char& c : body) c = static_cast<char>(rng());
    for (std::size_t chunk : {std::size_t{100000}, std::size_t{30000}, std::size_t{4093}}) {
        testing::Response r = Get("/echo.php", "", "POST", body, chunk);
        ASSERT_TRUE(r.finished) << chunk;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == body) << "chunk " << chunk << ": " << r.body.size() << " bytes back";
    }
}

// Many small records reach the host in few writes, yet a page that pauses
// still has its first part delivered while it waits.
TEST_F(FastCgiModule, SmallRecordsAreBatchedButAPauseStillFlushes) {
    Script("pieces.php", "<?php for ($i = 0; $i < 40; $i++) { echo str_repeat(chr(97 + $i % 26), 1000); flush(); }");
    testing::Response r = Get("/pieces.php");
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.body.size(), 40000u);
    EXPECT_EQ(r.body.substr(25000, 3), "zzz");
    EXPECT_LE(r.body_writes.size(), 4u) << "40 records of 1000 bytes";

    Script("pause.php", "<?php while (ob_get_level()) ob_end_flush(); echo 'first'; flush(); usleep(600000); echo 'second';");
    const auto start = std::chrono::steady_clock::now();
    r = Get("/pause.php");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.body, "firstsecond");
    ASSERT_EQ(r.body_writes.size(), 2u);
    EXPECT_LT(r.body_writes[0] - start, std::chrono::milliseconds(400)) << "held through the pause";
}

TEST_F(FastCgiModule, ScriptWithoutPoolGetsTheBindPathPage) {
    testing::Response r = Get("/readme.txt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.reason, "Server very broken");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(kBindPathBody.size()));
    EXPECT_TRUE(r.body == kBindPathBody) << r.body;
}

TEST_F(FastCgiModule, KilledProcessesGiveBusyPageThenRecover) {
    ExpectBusyPage(Get("/suicide.php"), "a script that kills its process");
    EXPECT_EQ(Get("/info.php").status, 200);

    testing::Response slow;
    std::thread t([&] { slow = Get("/sleep.php"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<pid_t> killed = Children("php-cgi");
    for (pid_t pid : killed) kill(pid, SIGKILL);
    t.join();
    ExpectBusyPage(slow, "every process killed mid-request");
    // A killed process takes a moment to end (longer on a loaded machine);
    // until it has, it still looks alive and takes connections it drops.
    for (pid_t pid : killed) {
        siginfo_t info;
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    // A process still dying may take the next connection off the shared
    // socket and drop it: that request may fail, the ones after it may not.
    testing::Response next = Get("/info.php");
    EXPECT_TRUE(next.status == 200 || next.status == 503) << next.status;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/info.php").status, 200) << i;
}

TEST_F(FastCgiModule, MisbehavingApplicationsNeverBreakTheModule) {
    // Warm up every pool, so that descriptors held for their processes are counted.
    for (const char* mode : {"unknown", "garbage", "short", "close", "silent"}) Get("/x." + std::string(mode));
    const int before = OpenDescriptors();
    for (const char* mode : {"unknown", "garbage", "short", "close", "silent"})
        ExpectBusyPage(Get("/x." + std::string(mode)), mode);
    EXPECT_EQ(OpenDescriptors() - before, 0) << "descriptors leaked";

    ExpectBusyPage(Get("/x.die"), "die");
    EXPECT_EQ(Get("/info.php").status, 200);

    host_.ClearRecords();
    testing::Response r = Get("/x.stderr");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "after stderr");  // the text goes to the log only
    auto log = host_.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "warning from the application"), log.end());

    r = Get("/x.big");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(65535 - 28, 'x'));
}

TEST_F(FastCgiModule, ShutdownKillsThePoolWithItsMessages) {
    EXPECT_EQ(Get("/info.php").status, 200);
    std::vector<pid_t> php = Children("php-cgi");
    ASSERT_EQ(php.size(), 2u);
    // One has died already: it is not killed, nor reported as killed.
    kill(php[0], SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(php[0]), &info, WEXITED | WNOWAIT);

    fs::path err = root_ / "stderr.txt";
    fflush(stderr);
    int saved = dup(2);
    int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    host_.Free();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);

    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Killing process [" + std::to_string(php[0]) + "]"), std::string::npos)
        << text;
    // The other was asked to exit first; if it had not yet, it is killed and
    // reported as the pool's.
    const std::string other = "Killing process [" + std::to_string(php[1]) + "]";
    if (text.find(other) != std::string::npos) {
        EXPECT_NE(text.find(other + " [php-test]\n"), std::string::npos) << text;
    }
    EXPECT_TRUE(Children("php-cgi").empty());
    EXPECT_TRUE(Children("fcgi_fake_app").empty());
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

TEST_F(FastCgiModule, AnswerCutAfterItsHeaderEndsAsFailed) {
    // The application closes after 5000 body bytes without FCGI_END_REQUEST.
    testing::Response r = Get("/x.cut");
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.aborted) << "a truncated answer must not end like a complete one";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(5000, 'c'));

    // A script that prints and dies.
    Script("dies.php",
           "<?php header('Content-Type: text/plain'); echo str_repeat('d', 10000); flush();"
           " posix_kill(posix_getpid(), 9);");
    r = Get("/dies.php");
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.aborted);
    EXPECT_LE(r.body.size(), 10000u);

    // Before any header the module still answers with its own page.
    ExpectBusyPage(Get("/x.short"), "short before the header");
    EXPECT_FALSE(Get("/x.short").aborted);
}

TEST_F(FastCgiModule, MissingScriptUnderATemplateIsNotFound) {
    testing::Response r = Get("/nosuch.tpl");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("BindPath"), std::string::npos) << r.body;
    EXPECT_TRUE(ChildrenWith("fcgi_fake_app", "/nosuch.tpl").empty());
}

TEST_F(FastCgiModule, EnvironmentItemWithoutEqualsIsLogged) {
    auto log = host_.log();
    const std::string line = (root_ / "Plugins" / "fcgi_bridge.ini").string() +
                             ": [shared] Environment item \"NOEQUALS\" has no '=' and is ignored";
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1);
}

TEST_F(FastCgiModule, SelectorsOnOneSocketShareItsProcesses) {
    // ".sa,.sb": one process for the socket at start, not one per selector.
    EXPECT_EQ(ChildrenWith("fcgi_fake_app", "shared").size(), 1u);
    testing::Response a, b;
    std::thread ta([&] { a = Get("/x.sa"); });
    std::thread tb([&] { b = Get("/x.sb"); });
    ta.join();
    tb.join();
    // Growth counted both selectors' processes and stopped at MaxServers.
    std::vector<pid_t> pids = ChildrenWith("fcgi_fake_app", "shared");
    EXPECT_EQ(pids.size(), 2u);
    for (const testing::Response* r : {&a, &b}) {
        ASSERT_EQ(r->status, 200);
        EXPECT_NE(std::find(pids.begin(), pids.end(), std::stoi(r->body)), pids.end()) << r->body;
    }
}

TEST_F(FastCgiModule, ApplicationStatusAndLargeHeaderBlocksArePassedOn) {
    Script("created.php", "<?php http_response_code(201); header('Location: /posts/5');");
    Script("moved.php", "<?php header('Location: /new', true, 301);");
    Script("found.php", "<?php header('Location: /login');");
    Script("bigheader.php", "<?php header('X-Big: ' . str_repeat('a', 10000)); echo 'ok';");
    Script("hugeheader.php",
           "<?php for ($i = 0; $i < 70; $i++) header(\"X-H$i: \" . str_repeat('b', 1000));"
           " echo 'never';");
    struct Case {
        const char* path;
        int status;
        const char* location;
    } cases[] = {{"/created.php", 201, "/posts/5"}, {"/moved.php", 301, "/new"},
                 {"/found.php", 302, "/login"}};
    for (const Case& c : cases) {
        testing::Response r = Get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.Header("Location"), c.location) << c.path;
    }

    testing::Response r = Get("/bigheader.php");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Big"), std::string(10000, 'a'));
    EXPECT_EQ(r.body, "ok");

    host_.ClearRecords();
    r = Get("/hugeheader.php");
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.find("X-H"), std::string::npos) << "header text never sent as body";
    auto log = host_.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "fcgi_bridge: [php-test] sent a header block of more than 65536 bytes; "
                        "answered 502"),
              log.end());
}

TEST_F(FastCgiModule, LargeRequestVariablesReachTheApplicationWhole) {
    Script("sizes.php",
           "<?php echo strlen($_SERVER['QUERY_STRING']), ' ', strlen($_SERVER['HTTP_COOKIE'] ?? '');");
    auto with_cookie = [&](const std::string& query, std::size_t cookie) {
        testing::TestRequest t;
        t.info.path = "/sizes.php";
        t.info.query = query;
        t.info.document_root = (root_ / "WebRoot").string();
        t.info.headers = {{"Host", "alpha"}, {"Cookie", std::string(cookie, 'k')}};
        return host_.Send(t, plugin_, std::chrono::seconds(20));
    };
    // Pairs that an 8 KB record would have split.
    testing::Response r = with_cookie("q=" + std::string(3948, 'x'), 8192);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "3950 8192");
    r = with_cookie("q=" + std::string(30000, 'x'), 30000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "30002 30000");

    // More than one record holds: refused, and told why.
    host_.ClearRecords();
    r = with_cookie("", 70000);
    EXPECT_EQ(r.status, 431);
    r = with_cookie("q=" + std::string(70000, 'x'), 1);
    EXPECT_EQ(r.status, 414);
    auto log = host_.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "fcgi_bridge: request variable HTTP_COOKIE does not fit in one "
                        "FCGI_PARAMS record (65535 bytes); answered 431"),
              log.end());
}

// An I/O time-out of a day: a request that waits for it hangs the test
// (ctest's time-out fails it), so what ends is the module failing fast.
class FastCgiModuleSlowTimeout : public FastCgiModule {
protected:
    const char* IoTimeout() const override { return "86400"; }
    bool WithUnstartable() const override { return true; }
};

TEST_F(FastCgiModuleSlowTimeout, UnstartableApplicationsFailAtOnceAndHoldNothing) {
    for (const char* path : {"/x.quits", "/x.missing"}) ExpectBusyPage(Get(path), path);
    // Many at once, each holding a descriptor slot until the time-out, would
    // exhaust the table; the healthy pool must keep answering.
    std::vector<std::thread> clients;
    std::atomic<int> busy{0};
    for (int i = 0; i < 140; ++i)
        clients.emplace_back([&, i] {
            if (Get(i % 2 ? "/x.quits" : "/x.missing").status == 503) ++busy;
        });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/info.php").status, 200) << i;
    for (auto& t : clients) t.join();
    EXPECT_EQ(busy.load(), 140);
    EXPECT_EQ(Get("/info.php").status, 200);
}

TEST_F(FastCgiModule, AMissingScriptIsNotFoundAndReachesNoApplication) {
    // php-cgi would otherwise walk back from a missing script to a file of
    // its path (an upload named picture.jpg/x.php ran as PHP).
    Script("picture.jpg", "<?php echo 'ran';");
    for (const char* path : {"/nosuch.php", "/picture.jpg/x.php"}) {
        testing::Response r = Get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find("ran"), std::string::npos) << path;
    }
}

// A rewrite to "/fix.php/$1" hands over a path whose script the host did not
// split off: the module finds it under the document root, and only there.
TEST_F(FastCgiModule, PathInfoOfARewrittenPathIsSplitOffItsScript) {
    Script("fix.php",
           "<?php foreach (['SCRIPT_NAME','PATH_INFO','SCRIPT_FILENAME','PATH_TRANSLATED','REQUEST_URI'] as $k)"
           " echo $k, '=', $_SERVER[$k] ?? '', \"\\n\";");
    Script("picture.jpg", "<?php echo 'ran';");
    std::ofstream(root_ / "outside.php") << "<?php echo 'ran';";
    const std::string web = (root_ / "WebRoot").string();
    auto rewritten = [&](const std::string& to) {
        testing::TestRequest t;
        t.info.path = "/fix/a/b";
        t.info.document_root = web;
        t.info.physical_path = web + to;
        t.extra_vars = {{"SCRIPT_NAME", to}, {"URL", to}};
        return host_.Send(t, plugin_, std::chrono::seconds(20));
    };
    testing::Response r = rewritten("/fix.php/a/b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "SCRIPT_NAME=/fix.php\nPATH_INFO=/a/b\nSCRIPT_FILENAME=" + web + "/fix.php\nPATH_TRANSLATED=" +
                          web + "/fix.php\nREQUEST_URI=/fix/a/b\n");
    for (const char* to : {"/picture.jpg/x.php", "/../outside.php/x.php", "/nosuch.php/a"}) {
        r = rewritten(to);
        EXPECT_EQ(r.status, 404) << to;
        EXPECT_EQ(r.body.find("ran"), std::string::npos) << to;
    }
}

// The site's pairs and a rewrite rule's E= reach the application beside the
// CGI variables, which they do not replace.
TEST_F(FastCgiModule, ApplicationEnvironmentReachesTheApplication) {
    Script("env.php",
           "<?php foreach (['APP_ENV','HTTP_AUTHORIZATION','REMOTE_ADDR','HTTPS','REQUEST_SCHEME',"
           "'DOCUMENT_ROOT','GATEWAY_INTERFACE','BAD'] as $k) echo $k, '=', $_SERVER[$k] ?? '-', \"\\n\";");
    testing::TestRequest t;
    t.info.path = "/env.php";
    t.info.document_root = (root_ / "WebRoot").string();
    t.info.remote_addr = "10.1.2.3";
    t.environment = {{"APP_ENV", "production"},
                     {"HTTP_AUTHORIZATION", "Bearer abc"},
                     {"REMOTE_ADDR", "6.6.6.6"},
                     {"HTTPS", "on"},
                     {"BAD=NAME", "x"}};
    testing::Response r = host_.Send(t, plugin_, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "APP_ENV=production\nHTTP_AUTHORIZATION=Bearer abc\nREMOTE_ADDR=10.1.2.3\nHTTPS=on\n"
                      "REQUEST_SCHEME=https\nDOCUMENT_ROOT=" + t.info.document_root +
                      "\nGATEWAY_INTERFACE=CGI/1.1\nBAD=-\n");

    // Without pairs: the connection's own scheme.
    t.environment.clear();
    r = host_.Send(t, plugin_, std::chrono::seconds(20));
    EXPECT_EQ(r.body, "APP_ENV=-\nHTTP_AUTHORIZATION=-\nREMOTE_ADDR=10.1.2.3\nHTTPS=off\nREQUEST_SCHEME=http\n"
                      "DOCUMENT_ROOT=" + t.info.document_root + "\nGATEWAY_INTERFACE=CGI/1.1\nBAD=-\n");
}

TEST_F(FastCgiModuleSlowTimeout, ClientThatLeftReleasesItsConnection) {
    // The application never answers; the client leaves after 300 ms. The
    // module gives the connection up then, not at the I/O time-out.
    const int before = OpenDescriptors();
    testing::TestRequest r;
    r.info.path = "/x.silent";
    r.info.document_root = (root_ / "WebRoot").string();
    r.client_leaves_after = std::chrono::milliseconds(300);
    testing::Response gone = host_.Send(r, plugin_, std::chrono::milliseconds(1));
    EXPECT_FALSE(gone.finished);
    EXPECT_EQ(OpenDescriptors(), before) << "the connection to the application is still open";
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// The uid every live child named `name` runs with (real, effective, saved, fs).
std::vector<std::string> UidsOf(const std::string& name) {
    std::vector<std::string> out;
    for (pid_t pid : Children(name)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Uid:", 0) == 0) out.push_back(line.substr(4));
    }
    return out;
}

std::string UidLine(const char* user) {
    struct passwd* pw = getpwnam(user);
    const std::string u = pw ? std::to_string(pw->pw_uid) : "?";
    return "\t" + u + "\t" + u + "\t" + u + "\t" + u;
}

TEST_F(FastCgiModule, ApplicationsOfARootServerRunUnprivileged) {
    if (geteuid() != 0) GTEST_SKIP() << "the server is not root here";
    EXPECT_EQ(Get("/info.php").status, 200);
    for (const char* name : {"php-cgi", "fcgi_fake_app"}) {
        std::vector<std::string> uids = UidsOf(name);
        EXPECT_FALSE(uids.empty()) << name;
        for (const std::string& uid : uids) EXPECT_EQ(uid, UidLine("www-data")) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat((root_ / "run" / "Korva_FastCGI").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("www-data")->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class FastCgiModuleAsNobody : public FastCgiModule {
protected:
    std::string GlobalSettings() const override { return "User=nobody\r\n"; }
};

TEST_F(FastCgiModuleAsNobody, TheConfiguredUserIsTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "the server is not root here";
    EXPECT_EQ(Get("/info.php").status, 200);
    std::vector<std::string> uids = UidsOf("php-cgi");
    ASSERT_FALSE(uids.empty());
    for (const std::string& uid : uids) EXPECT_EQ(uid, UidLine("nobody"));
}

class FastCgiModuleAsNoSuchUser : public FastCgiModule {
protected:
    std::string GlobalSettings() const override { return "User=no-such-user-here\r\n"; }
};

TEST_F(FastCgiModuleAsNoSuchUser, NothingRunsRatherThanAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "the server is not root here";
    EXPECT_TRUE(Children("php-cgi").empty());
    EXPECT_TRUE(Children("fcgi_fake_app").empty());
    ExpectBusyPage(Get("/info.php"), "no user to run php as");
    auto log = host_.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "fcgi_bridge: No user no-such-user-here to run FastCGI applications as; "
                        "they never run as root"),
              log.end());
}

}  // namespace
}  // namespace korva
