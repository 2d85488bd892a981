// ASP.NET end to end: korvad on a temporary server root with two sites, the
// real aspnet_loader forwarding to the real aspnet_bridge, and curl as the
// client. One server (and so one Mono runtime) serves every test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/codepage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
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

struct Server {
    fs::path root;
    int ports[3] = {0, 0, 0};
    pid_t pid = 0;
};
Server* g_server = nullptr;

class KorvadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-aspnet-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_server = new Server;
        Server& s = *g_server;
        s.root = tmpl;
        const std::string plugins = std::string(KORVA_ROOT_OUT) + "/Plugins";
        WriteFile(s.root / "Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nLimitBodySize=8192\r\nWriteAccessLog=False\r\n"
                  "[Plugins]\r\nEnabled=aspnet_loader\r\naspnet_loader=" +
                      plugins +
                      "/aspnet_loader.so\r\n"
                      "[HandlerMap]\r\nEnabled=aspx,ashx,bin\r\naspx=aspnet_loader\r\n"
                      "ashx=aspnet_loader\r\nbin=aspnet_loader\r\n");
        fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/Config/MimeTypes.ini",
                      s.root / "Config/MimeTypes.ini");
        fs::create_directories(s.root / "Logs");
        const char* sites[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i) {
            s.ports[i] = FreePort();
            const fs::path doc = s.root / (std::string("Site-") + sites[i]);
            fs::create_directories(doc);
            fs::copy(ASPNET_TEST_SITE, doc, fs::copy_options::recursive);
            WriteFile(s.root / "Hosts" / (std::string(sites[i]) + ".ini"),
                      "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                          std::to_string(s.ports[i]) + "\r\ndoc_root=" + doc.string() +
                          "\r\ndefault_pages=Default.aspx\r\nrun_level=exec\r\n");
        }
        // The registry as the setup step writes it, for this root.
        const std::string framework = (s.root / "Framework").string();
        WriteFile(
            s.root / "Config/Registry.ini",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\n"
            "Install=dword:00000001\r\nInstallPath=sz:" +
                framework +
                "/v4.0.30319/\r\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework]\r\n"
                "InstallRoot=sz:" +
                framework + "/\r\n");

        s.pid = fork();
        ASSERT_GE(s.pid, 0);
        if (s.pid == 0) {
            const std::string korvad = std::string(KORVA_ROOT_OUT) + "/korvad";
            const std::string root = s.root.string();
            FILE* out = std::fopen((root + "/Logs/stdout.txt").c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            setenv("KORVA_REGISTRY", (root + "/Config/Registry.ini").c_str(), 1);
            execl(korvad.c_str(), korvad.c_str(), "--root", root.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && !Listening(s.ports[2]); ++i) {
            ASSERT_EQ(waitpid(s.pid, nullptr, WNOHANG), 0) << ReadFile(s.root / "Logs/stdout.txt");
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(Listening(s.ports[2])) << ReadFile(s.root / "Logs/stdout.txt");
    }
    void TearDown() override {
        if (!g_server) return;
        if (g_server->pid > 0) {
            kill(g_server->pid, SIGTERM);
            int status = 0;
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                gone = waitpid(g_server->pid, &status, WNOHANG) == g_server->pid;
                if (!gone) std::this_thread::sleep_for(50ms);
            }
            if (!gone) {
                ADD_FAILURE() << "korvad did not stop on SIGTERM";
                kill(g_server->pid, SIGKILL);
                waitpid(g_server->pid, nullptr, 0);
            }
        }
        fs::remove_all(g_server->root);
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new KorvadEnvironment);

Reply Curl(int site, const std::string& path, const std::string& options = "") {
    const fs::path head = g_server->root / "curl-head", body = g_server->root / "curl-body";
    const std::string url = "http://127.0.0.1:" + std::to_string(g_server->ports[site]) + path;
    const std::string command = "curl -sS --max-time 120 -D " + Quote(head.string()) + " -o " +
                                Quote(body.string()) + " " + options + " " + Quote(url) + " 2>&1";
    Reply reply;
    if (FILE* p = popen(command.c_str(), "r")) {
        char ignored[256];
        while (std::fgets(ignored, sizeof ignored, p)) {
        }
        pclose(p);
    }
    std::istringstream lines(ReadFile(head));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
            reply.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[name] = value;
        }
    }
    reply.body = ReadFile(body);
    fs::remove(head);
    fs::remove(body);
    return reply;
}

std::string Field(const std::string& body, const std::string& name) {
    const std::string key = "<p>" + name + ": ";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return "(missing)";
    const std::size_t from = at + key.size();
    return body.substr(from, body.find("</p>", from) - from);
}

fs::path DocRoot(int site) { return g_server->root / (std::string("Site-") + "abc"[site]); }

class AspNetE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_server, nullptr);
        ASSERT_GT(g_server->pid, 0);
    }
};

TEST_F(AspNetE2eTest, PagesOfTwoSitesRunInTwoApplications) {
    Reply a1 = Curl(0, "/Default.aspx?q=one");
    ASSERT_EQ(a1.status, 200) << a1.body << ReadFile(g_server->root / "Logs/stdout.txt");
    EXPECT_EQ(Field(a1.body, "query"), "one");
    EXPECT_EQ(Field(a1.body, "site-root"), DocRoot(0).string() + "/");
    Reply b1 = Curl(1, "/");  // the default page
    ASSERT_EQ(b1.status, 200) << b1.body;
    EXPECT_EQ(Field(b1.body, "site-root"), DocRoot(1).string() + "/");
    Reply a2 = Curl(0, "/Default.aspx");
    ASSERT_EQ(a2.status, 200) << a2.body;
    EXPECT_NE(Field(a1.body, "application"), Field(b1.body, "application"));
    EXPECT_EQ(Field(a1.body, "application"), Field(a2.body, "application"));
}

TEST_F(AspNetE2eTest, FormFieldsAndRequestHeadersReachThePage) {
    Reply r =
        Curl(0, "/Default.aspx",
             "-d " + Quote("name=Korva+Web&x=1") + " -H " + Quote("X-Forwarded-For: 198.51.100.9"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "name"), "Korva Web");
    EXPECT_EQ(Field(r.body, "forwarded"), "198.51.100.9");
}

TEST_F(AspNetE2eTest, ALargeStaticFileGoesThroughTheApplication) {
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    WriteFile(DocRoot(0) / "big.bin", content);
    Reply r = Curl(0, "/big.bin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["x-aspnet-version"], "4.0.30319");  // ASP.NET, not korvad's file server
    EXPECT_TRUE(r.body == content) << r.body.size();
}

TEST_F(AspNetE2eTest, ACompileErrorIsAspNetsOwnErrorResponse) {
    Reply r = Curl(0, "/Broken.aspx");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("CS1525"), std::string::npos) << r.body;
    EXPECT_EQ(r.headers.count("x-powered-by"), 0u);
    EXPECT_EQ(Curl(0, "/Default.aspx").status, 200);
}

TEST_F(AspNetE2eTest, AChangedWebConfigGivesTheUnloadedPageThenANewApplication) {
    Reply first = Curl(2, "/Default.aspx");
    ASSERT_EQ(first.status, 200) << first.body;
    WriteFile(DocRoot(2) / "Web.config",
              ReadFile(DocRoot(2) / "Web.config") + "<!-- touched -->\n");
    Reply unloaded;
    for (int i = 0; i < 300; ++i) {
        unloaded = Curl(2, "/Default.aspx");
        if (unloaded.status != 200) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(unloaded.status, 500) << unloaded.body;
    EXPECT_EQ(unloaded.headers["x-powered-by"], "Korva ASP.NET");
    EXPECT_EQ(unloaded.headers["content-type"], "text/html; charset=gb2312");
    const std::string page = korva::platform::GbkToUtf8(unloaded.body);
    EXPECT_NE(page.find("应用程序域已经卸载。请尝试刷新重新加载。\r\n目录：" + DocRoot(2).string()),
              std::string::npos)
        << page;
    Reply again = Curl(2, "/Default.aspx");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(Field(again.body, "application"), Field(first.body, "application"));
    EXPECT_EQ(Curl(1, "/Default.aspx").status, 200);  // the other sites go on
}

}  // namespace
