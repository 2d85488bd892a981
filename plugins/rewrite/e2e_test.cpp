// korva_rewrite inside the real server: korvad on a temporary server root and
// a free loopback port, with requests from curl (and a raw socket where curl
// would tidy the path).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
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

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Raw(int port, const std::string& bytes) {
    int fd = Connect(port);
    if (fd < 0) return "connect failed";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class RewriteE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-rewrite-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        port_ = FreePort();
        host_ = "127.0.0.1:" + std::to_string(port_);
        fs::create_directories(root_ + "/Logs");
        fs::create_directories(root_ + "/Config");
        fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/Config/MimeTypes.ini",
                      root_ + "/Config/MimeTypes.ini", fs::copy_options::overwrite_existing);
        WriteFile(root_ + "/Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nWriteAccessLog=False\r\n"
                  "[Plugins]\r\nEnabled=korva_rewrite\r\nkorva_rewrite=" + std::string(KORVA_ROOT_OUT) +
                      "/Plugins/korva_rewrite.so\r\n"
                      "[HandlerMap]\r\nEnabled=rw\r\nrw=korva_rewrite\r\n");
        WriteFile(root_ + "/Hosts/default.ini",
                  "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" + std::to_string(port_) +
                      "\r\ndoc_root=" + root_ + "/WebRoot\r\ndefault_pages=index.html\r\nrun_level=exec\r\n");
        WriteFile(root_ + "/Plugins/Rewrite.ini",
                  "; rules for the test site\r\n"
                  "BeginRewrite " + host_ + "\r\n"
                  "RewriteRule ^/blog/([0-9]+)$ /posts/$1.txt [L]\r\n"
                  "RewriteRule ^/old/(.*)$ /new/$1 [R=301]\r\n"
                  "RewriteRule ^/private/ /index.html [F]\r\n"
                  "RewriteRule ^/gone$ /gone [G]\r\n"
                  "RewriteRule ^/files/(.*)$ /posts/$1\r\n"
                  "EndRewrite\r\n");
        WriteFile(root_ + "/WebRoot/index.html", "<h1>index</h1>\n");
        WriteFile(root_ + "/WebRoot/posts/7.txt", "post seven\n");
        WriteFile(root_ + "/secret.txt", "outside the document root\n");
        Start();
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(root_);
    }

    void Start() {
        const std::string korvad = std::string(KORVA_ROOT_OUT) + "/korvad";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            FILE* out = std::fopen((root_ + "/Logs/stdout.txt").c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            execl(korvad.c_str(), korvad.c_str(), "--root", root_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            int fd = Connect(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << ReadFile(root_ + "/Logs/stdout.txt");
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "korvad did not listen: " << ReadFile(root_ + "/Logs/stdout.txt");
    }

    Reply Curl(const std::string& path, const std::string& options = "") {
        const std::string head = root_ + "/curl-head", body = root_ + "/curl-body";
        const std::string command = "curl -sS --max-time 30 -D '" + head + "' -o '" + body + "' " + options +
                                    " 'http://" + host_ + path + "' 2>&1";
        Reply reply;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return reply;
        char ignored[256];
        while (std::fgets(ignored, sizeof ignored, p)) {
        }
        pclose(p);
        std::istringstream lines(ReadFile(head));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("HTTP/", 0) == 0) {
                reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
            } else if (auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon), value = line.substr(colon + 1);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                value.erase(0, value.find_first_not_of(' '));
                reply.headers[name] = value;
            }
        }
        reply.body = ReadFile(body);
        fs::remove(head);
        fs::remove(body);
        return reply;
    }

    std::string root_, host_;
    int port_ = 0;
    pid_t pid_ = 0;
};

TEST_F(RewriteE2E, RewriteToStaticFile) {
    Reply r = Curl("/blog/7");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "post seven\n");
    EXPECT_EQ(r.headers["content-type"].rfind("text/plain", 0), 0u) << r.headers["content-type"];
    // Another Host text is another block: nothing is rewritten.
    EXPECT_EQ(Curl("/blog/7", "-H 'Host: localhost:" + std::to_string(port_) + "'").status, 404);
}

TEST_F(RewriteE2E, PermanentRedirect) {
    Reply r = Curl("/old/a/b?x=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers["location"], "/new/a/b");
}

TEST_F(RewriteE2E, ForbiddenAndGone) {
    Reply f = Curl("/private/x");
    EXPECT_EQ(f.status, 403);
    EXPECT_NE(f.body.find("<li>您无权访问此资源。</li>"), std::string::npos) << f.body;
    Reply g = Curl("/gone");
    EXPECT_EQ(g.status, 410);
    EXPECT_NE(g.body.find("<li>您请求的资源已经永久失效。</li>"), std::string::npos) << g.body;
}

TEST_F(RewriteE2E, RoutedToTheModuleItself) {
    Reply r = Curl("/anything.rw");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("<li>This is the rewrite plugin for Korva Web Server</li>"), std::string::npos);
}

TEST_F(RewriteE2E, BackReferencesCannotLeaveTheDocumentRoot) {
    const std::string answer =
        Raw(port_, "GET /files/../../secret.txt HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("outside the document root"), std::string::npos);
}

}  // namespace
