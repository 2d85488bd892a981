// korvad with its modules under faults: FastCGI children killed under load,
// an application that never answers, clients that trickle, a long run of
// requests, and SIGTERM in the middle of work. Each test starts its own korvad
// on a scratch server root and a free loopback port.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/testing/korvad_harness.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korva::testing::Connect;
using korva::testing::FreePort;
using korva::testing::ReadFile;
using korva::testing::StatusOf;
using korva::testing::WriteFile;

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the server sends until it closes, or until `limit` passes.
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One request on its own connection; the whole reply, empty when the
// connection was refused, reset or closed without an answer.
std::string Raw(int port, const std::string& request, std::chrono::milliseconds limit = 10s) {
    int fd = Connect(port);
    if (fd < 0) return {};
    std::string reply;
    if (SendAll(fd, request)) reply = ReadAll(fd, limit);
    close(fd);
    return reply;
}

std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: faults.test\r\nConnection: close\r\n\r\n";
}

std::string BodyOf(const std::string& reply) {
    std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

struct ProcInfo {
    pid_t pid;
    char state;
    std::string name;
};

// Processes whose parent is `parent`, zombies included.
std::vector<ProcInfo> ChildrenOf(pid_t parent) {
    std::vector<ProcInfo> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string line = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back({pid, state, line.substr(open + 1, close - open - 1)});
    }
    if (d) closedir(d);
    return out;
}

std::vector<pid_t> Live(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (const ProcInfo& p : ChildrenOf(parent))
        if (p.name == name && p.state != 'Z') out.push_back(p.pid);
    return out;
}

int Zombies(pid_t parent) {
    int n = 0;
    for (const ProcInfo& p : ChildrenOf(parent)) n += p.state == 'Z';
    return n;
}

// The descriptors a process holds, by what they point at.
std::map<std::string, int> Descriptors(pid_t pid) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        // socket:[inode] and pipe:[inode]: the kind matters, not the number.
        if (target.starts_with("socket:")) target = "socket";
        if (target.starts_with("pipe:")) target = "pipe";
        ++out[target];
    }
    return out;
}

std::string Describe(const std::map<std::string, int>& fds) {
    std::string out;
    for (const auto& [what, count] : fds) out += what + " x" + std::to_string(count) + "\n";
    return out;
}

class ServerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-faults-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Open to others: php-cgi runs unprivileged when the tests run as root.
        ASSERT_EQ(chmod(tmpl, 0755), 0);
        root_ = tmpl;
        port_ = FreePort();
        const std::string plugins = KORVA_TEST_PLUGINS;
        fs::create_directories(root_ / "Config");
        fs::copy_file(std::string(KORVA_SOURCE_DIR) + "/root/Config/MimeTypes.ini",
                      root_ / "Config" / "MimeTypes.ini");
        std::string list = "Enabled=body", handlers = "Enabled=readbody,async,vars\r\n"
                                                      "readbody=body\r\nasync=body\r\nvars=body\r\n";
        std::string modules = "body=" + plugins + "/korvad_test_body.so\r\n";
#ifdef HAVE_FCGI_BRIDGE
        list += ",fcgi_bridge";
        modules += "fcgi_bridge=" + std::string(KORVA_ROOT_OUT) + "/Plugins/fcgi_bridge.so\r\n";
        handlers = "Enabled=readbody,async,vars,php,silent\r\nreadbody=body\r\nasync=body\r\nvars=body\r\n"
                   "php=fcgi_bridge\r\nsilent=fcgi_bridge\r\n";
        // A copy in the root: as root the module runs it unprivileged, and
        // the build directory may be closed to that user.
        fs::copy_file(FCGI_FAKE_APP, root_ / "fcgi_fake_app");
        WriteFile(root_ / "Plugins" / "fcgi_bridge.ini",
                  "[FastCGI]\r\nStartServers=2\r\nIncrementServers=2\r\nMaxServers=6\r\n"
                  "Applications=php,silent\r\n"
                  "[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=php-faults\r\n"
                  "[silent]\r\nAppPath=" + (root_ / "fcgi_fake_app").string() +
                      "\r\nArgs=fake silent\r\nExtension=.silent\r\n"
                      "BindPath=silent-faults\r\nStartServers=1\r\n");
#endif
        WriteFile(root_ / "Config" / "Korva.ini",
                  "[Settings]\r\nMaxConn=200\r\nLimitBodySize=1024\r\nWriteAccessLog=True\r\n"
                  "DirectoryListing=True\r\n[Plugins]\r\n" + list + "\r\n" + modules +
                      "[HandlerMap]\r\n" + handlers);
        WriteFile(root_ / "Hosts" / "default.ini",
                  "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" + std::to_string(port_) +
                      "\r\ndoc_root=WebRoot\r\ndefault_pages=index.html\r\nrun_level=exec\r\n");
        WriteFile(root_ / "WebRoot" / "index.html", "<h1>faults</h1>\n");
        WriteFile(root_ / "WebRoot" / "big.txt", std::string(200000, 'b'));
        WriteFile(root_ / "WebRoot" / "hello.php", "<?php echo 'hello ', getmypid();");
        WriteFile(root_ / "WebRoot" / "sleep.php", "<?php usleep(1500000); echo 'slept';");
        WriteFile(root_ / "WebRoot" / "x.silent", "");
        fs::create_directories(root_ / "Logs");
        fs::create_directories(root_ / "run");
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(root_);
    }

    void Start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {std::string(KORVA_ROOT_OUT) + "/korvad", "--root", root_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int out = open((root_ / "Logs" / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            setenv("KORVA_RUNTIME_DIR", (root_ / "run").c_str(), 1);
            setenv("KORVA_FCGI_IO_TIMEOUT", "2", 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 400; ++i) {
            int fd = Connect(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "korvad did not start\n" << Output();
    }

    // SIGTERM, then the exit code; -1 when it had to be killed after `limit`.
    int Stop(std::chrono::milliseconds limit = 15s) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (auto end = Clock::now() + limit; Clock::now() < end;) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return -1;
    }

    std::string Output() { return ReadFile(root_ / "Logs" / "stdout.txt"); }

    // True once `n` requests in a row answer 200 within `limit`.
    bool Recovers(const std::string& path, int n, std::chrono::seconds limit) {
        int row = 0;
        for (auto end = Clock::now() + limit; Clock::now() < end && row < n;) {
            if (StatusOf(Raw(port_, Get(path))) == 200) {
                ++row;
            } else {
                row = 0;
                std::this_thread::sleep_for(50ms);
            }
        }
        return row >= n;
    }

    // The server's descriptors that belong to no live child: fcgi_bridge holds
    // two event descriptors for each application process it runs, and a pool
    // may have grown under load.
    std::map<std::string, int> OwnDescriptors() {
        std::map<std::string, int> fds = Descriptors(pid_);
        const std::size_t children = Live(pid_, "php-cgi").size() + Live(pid_, "fcgi_fake_app").size();
        fds["anon_inode:[eventfd]"] -= static_cast<int>(2 * children);
        return fds;
    }

    // The descriptors once they stop changing (connections still closing).
    std::map<std::string, int> SettledDescriptors() {
        std::map<std::string, int> last = OwnDescriptors();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            std::map<std::string, int> now = OwnDescriptors();
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    fs::path root_;
    int port_ = 0;
    pid_t pid_ = 0;
};

#ifdef HAVE_FCGI_BRIDGE

// php-cgi children killed again and again while clients keep asking: while
// they are down a client gets a 503 or a closed connection, never another
// status or a hang; afterwards every request is served, no child is left
// unreaped and the server holds the descriptors it held before.
class KilledChildren : public ServerFaults, public ::testing::WithParamInterface<int> {};

TEST_P(KilledChildren, OnlyBusyOrClosedWhileDownThenFullRecovery) {
    const int sig = GetParam();
    Start();
    ASSERT_TRUE(Recovers("/hello.php", 5, 20s)) << Output();
    const auto before = SettledDescriptors();

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;  // status -> count; 0 = no answer
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                int status = StatusOf(Raw(port_, Get("/hello.php"), 15s));
                std::lock_guard lock(mu);
                ++statuses[status];
            }
        });
    }
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(300ms);
        for (pid_t p : Live(pid_, "php-cgi")) kill(p, sig);
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& t : clients) t.join();

    int answered = 0;
    std::string tally;
    for (const auto& [status, count] : statuses) tally += " " + std::to_string(status) + ":" + std::to_string(count);
    RecordProperty("statuses", tally);
    for (const auto& [status, count] : statuses) {
        EXPECT_TRUE(status == 200 || status == 503 || status == 0) << count << " answers with status " << status;
        answered += count;
    }
    EXPECT_GT(answered, 20);
    EXPECT_GT(statuses[200], 0);

    EXPECT_TRUE(Recovers("/hello.php", 20, 20s)) << Output();
    EXPECT_FALSE(Live(pid_, "php-cgi").empty());
    // Children are reaped as they die, not at the next request or at shutdown.
    for (int i = 0; i < 50 && Zombies(pid_) > 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Zombies(pid_), 0);
    const auto after = SettledDescriptors();
    EXPECT_EQ(after, before) << "before:\n" << Describe(before) << "after:\n" << Describe(after);

    std::vector<pid_t> php = Live(pid_, "php-cgi");
    EXPECT_EQ(Stop(), 0) << Output();
    for (pid_t p : php) EXPECT_NE(kill(p, 0), 0) << "php-cgi " << p << " outlived the server";
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledChildren, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "Sigkill" : "Sigterm"; });

// An application that reads the request and never answers: the client gets
// the busy page after the I/O time-out, other clients are served meanwhile,
// and the server still stops in time.
TEST_F(ServerFaults, ApplicationThatNeverAnswers) {
    Start({"--grace", "2"});
    std::vector<std::string> replies(3);
    std::vector<std::thread> waiting;
    const auto begin = Clock::now();
    for (auto& r : replies) waiting.emplace_back([&] { r = Raw(port_, Get("/x.silent"), 20s); });
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(StatusOf(Raw(port_, Get("/index.html"))), 200);
        EXPECT_LT(Clock::now() - t0, 1s);
    }
    for (auto& t : waiting) t.join();
    for (const std::string& r : replies) {
        const int status = StatusOf(r);
        EXPECT_TRUE(status == 503 || status == 504) << r.substr(0, 200);
    }
    EXPECT_LT(Clock::now() - begin, 10s);
    EXPECT_EQ(StatusOf(Raw(port_, Get("/hello.php"))), 200);
    // A request stuck in the application when the stop comes does not hold it up.
    std::thread stuck([&] { Raw(port_, Get("/x.silent"), 20s); });
    std::this_thread::sleep_for(300ms);
    const auto stop_begin = Clock::now();
    EXPECT_EQ(Stop(), 0) << Output();
    EXPECT_LT(Clock::now() - stop_begin, 8s);
    stuck.join();
}

#endif  // HAVE_FCGI_BRIDGE

// A body that arrives one byte a second still arrives whole (each byte is
// progress), without holding anybody else up; a header that trickles is cut
// at the header time-out however steadily it comes.
TEST_F(ServerFaults, TricklingClients) {
    Start({"--header-timeout", "3"});
    std::string body_reply;
    std::thread slow_body([&] {
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        SendAll(fd, "POST /up.readbody HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
        for (char c : std::string("abcde")) {
            std::this_thread::sleep_for(1s);
            SendAll(fd, std::string(1, c));
        }
        body_reply = ReadAll(fd, 10s);
        close(fd);
    });
    std::string header_reply;
    Clock::time_point header_end;
    const auto header_begin = Clock::now();
    std::thread slow_header([&] {
        int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        const std::string request = Get("/index.html");
        bool cut = false;
        for (char c : request) {
            if (!SendAll(fd, std::string(1, c))) {
                cut = true;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) {  // the server spoke or closed: stop trickling
                cut = true;
                break;
            }
        }
        header_reply = cut ? ReadAll(fd, 2s) : ReadAll(fd, 10s);
        header_end = Clock::now();
        close(fd);
    });
    // Meanwhile the server answers everyone else at once.
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(StatusOf(Raw(port_, Get("/index.html"))), 200);
        EXPECT_LT(Clock::now() - t0, 1s);
        std::this_thread::sleep_for(200ms);
    }
    slow_body.join();
    slow_header.join();
    EXPECT_EQ(StatusOf(body_reply), 200) << body_reply;
    EXPECT_NE(BodyOf(body_reply).find("length=5"), std::string::npos) << body_reply;
    EXPECT_TRUE(header_reply.empty() || StatusOf(header_reply) == 408) << header_reply;
    EXPECT_LT(header_end - header_begin, 6s);
    EXPECT_EQ(Stop(), 0) << Output();
}

// Ten thousand requests one after another, each on its own connection, of
// every kind the server answers: afterwards it holds exactly the descriptors
// it held before.
TEST_F(ServerFaults, TenThousandRequestsLeaveNoDescriptor) {
    Start();
    const std::vector<std::string> requests = {
        Get("/index.html"),
        Get("/big.txt"),
        Get("/missing.txt"),
        Get("/"),
        Get("/x.vars?a=b"),
        "POST /p.readbody HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
        "POST /p.readbody HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n",  // over the limit
        "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        "BROKEN\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: a\r\n",  // the client leaves mid-header
    };
    // Warm-up: logs opened, modules ready; and every kind answers at once.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        const auto t0 = Clock::now();
        const std::string reply = Raw(port_, requests[i], 5s);
        EXPECT_LT(Clock::now() - t0, 1s) << requests[i] << "\n-> " << reply;
    }
    const auto before = SettledDescriptors();
    if (HasFailure()) return;
    const int total = 10000;
    int answered = 0;
    for (int i = 0; i < total; ++i) {
        const std::string& r = requests[static_cast<std::size_t>(i) % requests.size()];
        int fd = Connect(port_);
        ASSERT_GE(fd, 0) << "connection refused after " << i << " requests";
        SendAll(fd, r);
        if (i % requests.size() == requests.size() - 1) {
            close(fd);  // gone before the server could answer
            continue;
        }
        answered += StatusOf(ReadAll(fd, 5s)) != 0;
        close(fd);
    }
    EXPECT_EQ(answered, total - total / static_cast<int>(requests.size()));
    const auto after = SettledDescriptors();
    EXPECT_EQ(after, before) << "before:\n" << Describe(before) << "after:\n" << Describe(after);
    EXPECT_EQ(Stop(), 0) << Output();
}

// SIGTERM while requests run: requests already with a module finish (within
// the grace time), trickling and idle clients are cut, the server exits 0
// promptly, and none of its FastCGI children outlive it.
TEST_F(ServerFaults, SigtermWhileRequestsRun) {
    Start({"--grace", "3"});
    std::vector<std::string> replies(4);
    std::vector<std::thread> clients;
    clients.emplace_back([&] { replies[0] = Raw(port_, Get("/late.async?slow"), 10s); });
#ifdef HAVE_FCGI_BRIDGE
    ASSERT_TRUE(Recovers("/hello.php", 2, 20s)) << Output();
    clients.emplace_back([&] { replies[1] = Raw(port_, Get("/sleep.php"), 10s); });
#endif
    clients.emplace_back([&] {  // a body that will never be complete
        replies[2] = Raw(port_, "POST /b.readbody HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc", 10s);
    });
    int idle = Connect(port_);
    std::this_thread::sleep_for(300ms);
#ifdef HAVE_FCGI_BRIDGE
    std::vector<pid_t> php = Live(pid_, "php-cgi");
    EXPECT_FALSE(php.empty());
#endif
    const auto begin = Clock::now();
    EXPECT_EQ(Stop(), 0) << Output();
    EXPECT_LT(Clock::now() - begin, 3s + 4s);
    for (auto& t : clients) t.join();
    close(idle);
    EXPECT_EQ(StatusOf(replies[0]), 200) << replies[0];
#ifdef HAVE_FCGI_BRIDGE
    EXPECT_EQ(StatusOf(replies[1]), 200) << replies[1];
    EXPECT_NE(BodyOf(replies[1]).find("slept"), std::string::npos) << replies[1];
    for (pid_t p : php) EXPECT_NE(kill(p, 0), 0) << "php-cgi " << p << " outlived the server";
#endif
    EXPECT_NE(Output().find("korvad stopped"), std::string::npos) << Output();
    // The server stopped accepting.
    EXPECT_EQ(Connect(port_), -1);
}

}  // namespace
