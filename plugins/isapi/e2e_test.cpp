// isapi_bridge end to end: the real korvad on a temporary server root and a
// free loopback port, the real module and the sample extensions, driven by
// curl. korvad is told its root with --root; the module finds ISAPI.ini
// through KORVA_ROOT, since korvad itself does not live in that root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class IsapiEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isapi-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        port_ = FreePort();
        fs::create_directories(root_ + "/Logs");
        fs::create_directories(root_ + "/Config");
        fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/Config/MimeTypes.ini",
                      root_ + "/Config/MimeTypes.ini");
        WriteFile(root_ + "/Hosts/default.ini",
                  "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                      std::to_string(port_) + "\r\ndoc_root=" + root_ +
                      "/WebRoot\r\ndefault_pages=index.html\r\nrun_level=exec\r\n");
        WriteFile(root_ + "/WebRoot/index.html", "index\n");
    }

    void TearDown() override {
        Stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Korva.ini routes each file extension in `extensions` to isapi_bridge.
    void Start(const std::vector<std::string>& extensions) {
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
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const std::string korvad = std::string(KORVA_ROOT_OUT) + "/korvad";
            FILE* out = std::fopen((root_ + "/Logs/stdout.txt").c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            setenv("KORVA_ROOT", root_.c_str(), 1);
            execl(korvad.c_str(), korvad.c_str(), "--root", root_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (Listening(port_)) return;
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << ReadFile(root_ + "/Logs/stdout.txt");
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "korvad did not listen: " << ReadFile(root_ + "/Logs/stdout.txt");
    }

    // SIGTERM; the exit status, -1 when it had to be killed.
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

    void WriteIsapiIni(const std::string& text) { WriteFile(root_ + "/Plugins/ISAPI.ini", text); }

    Reply Curl(const std::string& path, const std::string& options = "") {
        const std::string id = std::to_string(++calls_);
        const std::string head = root_ + "/curl-head-" + id, body = root_ + "/curl-body-" + id;
        const std::string command =
            "curl -sS --max-time 30 -D " + Quote(head) + " -o " + Quote(body) + " " + options +
            " " + Quote("http://127.0.0.1:" + std::to_string(port_) + path) + " >/dev/null 2>&1";
        Reply reply;
        if (std::system(command.c_str()) != 0) return reply;
        std::istringstream lines(ReadFile(head));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("HTTP/", 0) == 0) {
                reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
                reply.headers.clear();
            } else if (auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon), value = line.substr(colon + 1);
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                value.erase(0, value.find_first_not_of(' '));
                reply.headers[name] = value;
            }
        }
        reply.body = ReadFile(body);
        fs::remove(head);
        fs::remove(body);
        return reply;
    }

    std::string root_;
    int port_ = 0;
    pid_t pid_ = 0;
    std::atomic<int> calls_{0};
};

const std::string kExamples = KORVA_ROOT_OUT "/Plugins/isapi";

TEST_F(IsapiEndToEndTest, SampleExtensionsAnswerThroughKorvad) {
    WriteFile(root_ + "/Plugins/bad.so", "not a library\n");
    WriteIsapiIni("[ISAPI]\r\nEnabled=bad,hello,echo,redirect,mapurl\r\nbad=" + root_ +
                  "/Plugins/bad.so\r\nhello=" + kExamples + "/hello.so\r\necho=" + kExamples +
                  "/echo.so\r\nredirect=" + kExamples + "/redirect.so\r\nmapurl=" + kExamples +
                  "/mapurl.so\r\n[Handlers]\r\nEnabled=hello,echo,redirect,mapurl,dll\r\n"
                  "hello=hello\r\necho=echo\r\nredirect=redirect\r\nmapurl=mapurl\r\ndll=bad\r\n");
    Start({"hello", "echo", "redirect", "mapurl", "dll"});

    Reply hello = Curl("/app/Start.HELLO?name=korva");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.headers["content-type"], "text/plain");
    EXPECT_NE(hello.body.find("Hello from ISAPI!\r\n"), std::string::npos) << hello.body;
    EXPECT_NE(hello.body.find("Path info: /app/Start.HELLO\r\nQuery: name=korva\r\n"),
              std::string::npos)
        << hello.body;

    std::string payload;
    for (int i = 0; payload.size() < 300000; ++i) payload += static_cast<char>((i * 7919) & 0xff);
    WriteFile(root_ + "/payload.bin", payload);
    Reply echo = Curl("/x.echo", "-H 'Content-Type: application/x-test' --data-binary @" +
                                     Quote(root_ + "/payload.bin"));
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.headers["content-type"], "application/x-test");
    EXPECT_TRUE(echo.body == payload) << echo.body.size() << " bytes back";

    Reply redirect = Curl("/x.redirect?/app/Start.hello");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.headers["location"], "/app/Start.hello");

    Reply mapped = Curl("/x.mapurl?/img/logo.png");
    EXPECT_EQ(mapped.body, root_ + "/WebRoot/img/logo.png\r\n");

    Reply none = Curl("/x.dll");
    EXPECT_EQ(none.status, 500);
    EXPECT_NE(none.body.find("<li>No ISAPI extension to handle the 'dll' request</li>"),
              std::string::npos);

    EXPECT_EQ(Stop(), 0);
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
    EXPECT_EQ(ReadFile(root_ + "/Logs/error.log").find("ISAPI:"), std::string::npos);
}

}  // namespace
