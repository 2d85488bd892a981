// fcgi_bridge inside the real server: korvad on a temporary server root and a
// free loopback port, php-cgi behind it, curl in front.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Live processes named `name` whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string line = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
            out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
};

class FastCgiServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fcgi-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        port_ = FreePort();
        fs::create_directories(root_ / "Config");
        fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/Config/MimeTypes.ini",
                      root_ / "Config" / "MimeTypes.ini");
        WriteFile(root_ / "Config" / "Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nLimitBodySize=8192\r\n[Plugins]\r\n"
                  "Enabled=fcgi_bridge\r\nfcgi_bridge=" + std::string(KORVA_ROOT_OUT) +
                      "/Plugins/fcgi_bridge.so\r\n[HandlerMap]\r\nEnabled=php,py\r\n"
                      "php=fcgi_bridge\r\npy=fcgi_bridge\r\n");
        WriteFile(root_ / "Hosts" / "default.ini",
                  "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                      std::to_string(port_) + "\r\ndoc_root=" + (root_ / "WebRoot").string() +
                      "/\r\ndefault_pages=index.php\r\nrun_level=exec\r\n");
        WriteFile(root_ / "Plugins" / "fcgi_bridge.ini",
                  "[FastCGI]\r\nStartServers=2\r\nApplications=php\r\n[php]\r\n"
                  "AppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=php-e2e\r\n");
        fs::create_directories(root_ / "Logs");
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "WebRoot");
        fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/WebRoot/info.php",
                      root_ / "WebRoot" / "info.php");
        WriteFile(root_ / "WebRoot" / "echo.php",
                  "<?php header('Content-Type: application/octet-stream');"
                  " echo file_get_contents('php://input');");
        WriteFile(root_ / "WebRoot" / "status.php",
                  "<?php http_response_code(404); header('X-Test: set'); echo 'gone';");
        Start();
    }
    void TearDown() override {
        Stop();
        fs::remove_all(root_);
    }

    void Start() {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            FILE* out = std::fopen((root_ / "Logs" / "stdout.txt").c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            setenv("KORVA_RUNTIME_DIR", (root_ / "run").c_str(), 1);
            setenv("KORVA_STATUS_SHM", ("/fcgi-e2e-" + std::to_string(getpid())).c_str(), 1);
            std::string korvad = std::string(KORVA_ROOT_OUT) + "/korvad";
            execl(korvad.c_str(), korvad.c_str(), "--root", root_.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(Listening(port_)) << ReadFile(root_ / "Logs" / "stdout.txt");
    }
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return -1;
    }

    Reply Curl(const std::string& path, const std::string& extra = "") {
        fs::path head = root_ / "head.txt", body = root_ / "body.bin";
        std::string cmd = "curl -s -o '" + body.string() + "' -D '" + head.string() + "' " + extra +
                          " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
        Reply r;
        if (std::system(cmd.c_str()) != 0) return r;
        r.headers = ReadFile(head);
        r.body = ReadFile(body);
        if (r.headers.size() > 12) r.status = std::atoi(r.headers.substr(9, 3).c_str());
        return r;
    }

    fs::path root_;
    int port_ = 0;
    pid_t pid_ = 0;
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

TEST_F(FastCgiServer, KilledPoolRecoversAndShutdownKillsIt) {
    ASSERT_EQ(Curl("/info.php").status, 200);
    std::vector<pid_t> php = ChildrenOf(pid_, "php-cgi");
    ASSERT_EQ(php.size(), 2u);
    for (pid_t p : php) kill(p, SIGKILL);
    std::this_thread::sleep_for(200ms);
    Reply first = Curl("/info.php");
    EXPECT_TRUE(first.status == 200 || first.status == 503) << first.status;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl("/info.php").status, 200);

    php = ChildrenOf(pid_, "php-cgi");
    EXPECT_FALSE(php.empty());
    EXPECT_EQ(Stop(), 0);
    std::string out = ReadFile(root_ / "Logs" / "stdout.txt");
    for (pid_t p : php)
        EXPECT_NE(out.find("Killing process [" + std::to_string(p) + "] [php-e2e]\n"),
                  std::string::npos)
            << out;
    for (pid_t p : php) EXPECT_NE(kill(p, 0), 0);
}

}  // namespace
