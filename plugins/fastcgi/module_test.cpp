// fcgi_bridge.so through the in-memory host: real php-cgi processes for the
// main paths, the fake application for the faults.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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
                                   "die",     "stderr",  "big"};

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
        setenv("KORVA_FCGI_IO_TIMEOUT", "3", 1);

        std::ofstream ini(root_ / "Plugins" / "fcgi_bridge.ini");
        ini << "[FastCGI]\r\nStartServers=2\r\nIncrementServers=2\r\nMaxServers=6\r\n"
               "Applications=php";
        for (const char* mode : kFaultModes) ini << ",fake_" << mode;
        ini << "\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=php-test\r\n";
        for (const char* mode : kFaultModes) {
            ini << "[fake_" << mode << "]\r\nAppPath=" << FAKE_APP << "\r\nArgs=fake " << mode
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

        plugin_ = host_.Load(testing::TestHost::PluginPath("fcgi_bridge"),
                             (root_ / "Plugins").string());
        ASSERT_NE(plugin_, nullptr);
    }
    void TearDown() override {
        host_.Free();
        fs::remove_all(root_);
    }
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
    for (pid_t pid : Children("php-cgi")) kill(pid, SIGKILL);
    t.join();
    ExpectBusyPage(slow, "every process killed mid-request");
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
    for (pid_t pid : php)
        EXPECT_NE(text.find("Killing process [" + std::to_string(pid) + "] [php-test]\n"),
                  std::string::npos)
            << text;
    EXPECT_TRUE(Children("php-cgi").empty());
    EXPECT_TRUE(Children("fcgi_fake_app").empty());
}

}  // namespace
}  // namespace korva
