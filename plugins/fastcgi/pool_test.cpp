// The pool mechanism with real processes (the fake application) on real
// sockets in a private runtime directory.
#include "plugins/fastcgi/pool.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/md5.h"
#include "platform/socket.h"
#include "plugins/fastcgi/records.h"
#include "plugins/fastcgi/response.h"

namespace korva::fcgi {
namespace {

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// Whether the process has set SIGTERM to be ignored (its SigIgn mask).
bool IgnoresTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

bool WaitUntil(const std::function<bool()>& cond, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("fcgi_pool_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        manager_.reset();
        std::filesystem::remove_all(dir_);
    }

    PoolManager& Manager(int busy_pause_ms = 1000) {
        PoolOptions o;
        o.runtime_dir = dir_.string();
        o.io_timeout = 5;
        o.busy_pause_ms = busy_pause_ms;
        o.now = [this] { return now_.load(); };
        o.error_out = [this](std::string_view text) {
            std::lock_guard lock(mu_);
            errors_.emplace_back(text);
        };
        manager_ = std::make_unique<PoolManager>(o);
        return *manager_;
    }
    static PoolConfig App(const std::string& mode, const std::string& bind, PoolLimits limits,
                          const std::string& selector = ".x") {
        PoolConfig c;
        c.selector = selector;
        c.bind_path = bind;
        c.app_path = FAKE_APP;
        c.args = std::string("fake ") + mode;
        c.limits = limits;
        return c;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mu_);
        return errors_;
    }
    // One request over a connection; the body the application answered.
    static std::string Exchange(PoolConnection& c, const std::string& body = "") {
        std::string out = EncodeBeginRequest(1) +
                          EncodeParams(1, {"CONTENT_LENGTH=" + std::to_string(body.size())});
        if (!body.empty()) out += EncodeStdinBlock(1, body) + EncodeStdinEnd(1);
        if (!platform::WriteFull(c.fd, out.data(), out.size())) return "<write failed>";
        struct Src : ByteSource {
            int fd;
            bool Read(void* b, std::size_t n) override { return platform::ReadFull(fd, b, n); }
        } src;
        src.fd = c.fd;
        struct Sink : RecordSink {
            std::string text;
            void Stdout(std::string_view p, std::size_t) override { text += p; }
            void Stderr(std::string_view) override {}
        } sink;
        std::vector<char> buffer(kStdinPart);
        if (ReadResponse(src, sink, buffer.data()) != ReadOutcome::kEnded) return "<failed>";
        return sink.text.substr(sink.text.find("\r\n\r\n") + 4);
    }

    std::filesystem::path dir_;
    std::atomic<int64_t> now_{1000};
    std::mutex mu_;
    std::vector<std::string> errors_;
    std::unique_ptr<PoolManager> manager_;
};

TEST_F(PoolTest, ConfiguredPoolStartsItsProcessesOnOneSharedSocket) {
    auto& m = Manager();
    PoolConfig c = App("echo", "shared", {2, 2, 25, 600});
    c.environment = {"PATH=/opt/bin", "PATH_X=1", "A=1"};
    AppPool* pool = m.AddPool(c, {"PATH=/usr/bin", "HOME=/root"});
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->live(), 2);
    for (pid_t pid : pool->pids()) EXPECT_TRUE(Alive(pid));
    EXPECT_TRUE(std::filesystem::is_socket(dir_ / "Korva_FastCGI" / "shared"));
    // The same-named variable is replaced (names compare without case),
    // others are appended, the handles' variables name inherited descriptors.
    EXPECT_EQ(pool->environment(),
              (std::vector<std::string>{"PATH=/opt/bin", "HOME=/root", "PATH_X=1", "A=1",
                                        "_FCGI_SHUTDOWN_EVENT_=3", "_FCGI_MUTEX_=4"}));

    PoolConnection conn = m.Connect("SHARED");  // BindPaths compare without case for pools
    ASSERT_FALSE(conn);  // but the socket file itself is named exactly
    conn = m.Connect("shared");
    ASSERT_TRUE(conn);
    const std::string body(100000, 'b');
    EXPECT_TRUE(Exchange(conn, body) == body);
    m.Release(conn);
    EXPECT_EQ(pool->open_connections(), 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(PoolTest, BusyPoolGrowsByOneBatchUpToMaxServers) {
    auto& m = Manager();
    AppPool* pool = m.AddPool(App("echo", "grow", {2, 3, 4, 600}), {});
    ASSERT_EQ(pool->live(), 2);
    std::vector<PoolConnection> held;
    for (int i = 0; i < 2; ++i) held.push_back(m.Connect("grow"));
    EXPECT_EQ(pool->live(), 2);  // two processes, two requests: not busy yet
    held.push_back(m.Connect("grow"));  // finds both serving
    EXPECT_EQ(pool->live(), 4);        // +3 asked, stopped at MaxServers
    for (int i = 0; i < 3; ++i) held.push_back(m.Connect("grow"));
    EXPECT_EQ(pool->live(), 4);
    for (auto& c : held) {
        EXPECT_TRUE(c);
        EXPECT_EQ(Exchange(c, "hi"), "hi");  // queued ones are served in turn
        m.Release(c);
    }
}

TEST_F(PoolTest, DeadProcessesAreReplacedAndTheRequestIsServed) {
    auto& m = Manager();
    AppPool* pool = m.AddPool(App("echo", "phoenix", {2, 2, 25, 600}), {});
    std::vector<pid_t> old = pool->pids();
    ASSERT_EQ(old.size(), 2u);
    for (pid_t pid : old) {
        kill(pid, SIGKILL);
        siginfo_t info;
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // dead, not reaped
    }
    // The pool's socket outlives its processes, so the connection queues and
    // the top-up behind it starts StartServers new processes to serve it.
    PoolConnection c = m.Connect("phoenix");
    ASSERT_TRUE(c);
    EXPECT_EQ(pool->live(), 2);
    for (pid_t pid : pool->pids()) EXPECT_TRUE(std::find(old.begin(), old.end(), pid) == old.end());
    for (pid_t pid : old) EXPECT_FALSE(Alive(pid));  // reaped, not left as zombies
    EXPECT_EQ(Exchange(c, "again"), "again");
    m.Release(c);
}

TEST_F(PoolTest, SurplusProcessesRetireAfterTimeout) {
    auto& m = Manager();
    AppPool* pool = m.AddPool(App("echo", "retire", {1, 2, 3, 600}), {});
    std::vector<PoolConnection> held;
    for (int i = 0; i < 2; ++i) held.push_back(m.Connect("retire"));
    for (auto& c : held) m.Release(c);
    std::vector<pid_t> pids = pool->pids();
    ASSERT_EQ(pids.size(), 3u);

    m.MaintainAll();  // stamps all three at 1000
    now_ = 1600;
    m.MaintainAll();
    EXPECT_EQ(pool->live(), 3);
    now_ = 1601;
    m.MaintainAll();  // the first two in start order are asked to exit
    EXPECT_TRUE(WaitUntil([&] { return !Alive(pids[0]) || kill(pids[0], 0) == 0; }));
    now_ = 1602;
    EXPECT_TRUE(WaitUntil([&] {
        m.MaintainAll();
        return pool->pids() == std::vector<pid_t>{pids[2]};
    }));
}

TEST_F(PoolTest, TimeoutZeroKeepsSurplusProcesses) {
    auto& m = Manager();
    AppPool* pool = m.AddPool(App("echo", "keep", {1, 2, 3, 0}), {});
    std::vector<PoolConnection> held;
    for (int i = 0; i < 2; ++i) held.push_back(m.Connect("keep"));
    for (auto& c : held) m.Release(c);
    ASSERT_EQ(pool->live(), 3);
    for (int64_t t : {2000, 100000, 10000000}) {
        now_ = t;
        m.MaintainAll();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.MaintainAll();
    EXPECT_EQ(pool->live(), 3);
}

uint16_t FreePort() {
    int error = 0;
    for (uint16_t port = 20000 + (::getpid() % 20000);; ++port) {
        int fd = platform::ListenTcp(port, 1, &error);
        if (fd >= 0) {
            platform::CloseSocket(fd);
            return port;
        }
    }
}

TEST_F(PoolTest, TcpBindPathServesFromTheFirstProcessOnly) {
    auto& m = Manager();
    const std::string bind = "localhost:" + std::to_string(FreePort());
    AppPool* pool = m.AddPool(App("echo", bind, {2, 2, 25, 600}), {});
    EXPECT_EQ(pool->live(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Could not get ipc\n"});
    PoolConnection c = m.Connect(bind);
    ASSERT_TRUE(c);
    EXPECT_EQ(Exchange(c, "tcp"), "tcp");
    m.Release(c);
}

TEST_F(PoolTest, TcpBindPathWithAnotherHostCannotListen) {
    auto& m = Manager();
    AppPool* pool = m.AddPool(App("echo", "otherhost:9000", {1, 2, 25, 600}), {});
    EXPECT_EQ(pool->live(), 0);
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "To start a service on a TCP port can not specify a host name.\nYou should "
                  "either use \"localhost:<port>\" or  just use \":<port>.\"\n",
                  "Could not get ipc\n"}));
    // Requests still try that host; it does not resolve here.
    errors_.clear();
    EXPECT_FALSE(m.Connect("otherhost:9000"));
    auto e = errors();
    EXPECT_NE(std::find(e.begin(), e.end(), "Unknown host: otherhost\n"), e.end());
}

TEST_F(PoolTest, FailingStartsBackOffAndFailRequestsAtOnce) {
    auto& m = Manager();
    PoolConfig c = App("echo", "missing", {2, 2, 25, 600});
    c.app_path = (dir_ / "no-such-program").string();
    AppPool* pool = m.AddPool(c, {});
    EXPECT_EQ(pool->live(), 0);
    // The batch stops at the first failure; the next attempt waits.
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Error spawning child process, error: 2\n",
                            "[missing] no process could be started; next attempt in 1 s\n"}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Korva_FastCGI" / "missing"))
        << "a socket nobody accepts on is not left open";
    errors_.clear();
    for (int i = 0; i < 3; ++i) {
        m.MaintainAll();
        EXPECT_FALSE(m.Connect("missing")) << "no process: refused at once";
    }
    EXPECT_TRUE(errors().empty()) << "nothing tried, nothing logged while backing off";
    EXPECT_EQ(m.descriptors().InUse(), 0);

    int64_t next = 1001;
    for (int64_t wait : {2, 4, 8, 16, 32, 60, 60}) {
        now_ = next;  // just when the last step allows it
        next += wait;
        errors_.clear();
        m.MaintainAll();
        ASSERT_EQ(errors().size(), 2u) << wait;
        EXPECT_EQ(errors()[1], "[missing] no process could be started; next attempt in " +
                                   std::to_string(wait) + " s\n");
    }

    // A BindPath is one name in the runtime directory, never a path.
    errors_.clear();
    m.AddPool(App("echo", "../escape", {1, 2, 25, 600}), {});
    EXPECT_EQ(errors().front(), "Could not get ipc\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
}

TEST_F(PoolTest, ProcessesThatExitAtStartCloseTheSocketAndBackOff) {
    auto& m = Manager();
    PoolConfig c = App("", "quits", {1, 2, 25, 600});
    c.app_path = "/bin/false";
    c.args = "";
    AppPool* pool = m.AddPool(c, {});
    ASSERT_EQ(pool->live(), 1);  // it starts, and exits at once
    pid_t pid = pool->pids().at(0);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);

    EXPECT_FALSE(m.Connect("quits"));
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Process [" + std::to_string(pid) +
                                "] of [quits] exited with status 1 right after its start\n",
                            "[quits] no process could be started; next attempt in 1 s\n"}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Korva_FastCGI" / "quits"));

    // Next attempt: the process starts again; a request that got through to
    // its socket meanwhile fails as soon as the process is found gone.
    now_ += 1;
    PoolConnection queued = m.Connect("quits");
    ASSERT_TRUE(queued);
    pid = pool->pids().at(0);
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    m.Watch(queued);
    char byte;
    EXPECT_FALSE(platform::ReadFull(queued.fd, &byte, 1));
    EXPECT_EQ(errors().back(), "[quits] no process could be started; next attempt in 2 s\n");
    m.Release(queued);
    EXPECT_EQ(m.descriptors().InUse(), 0);
}

TEST_F(PoolTest, TemplatesMakeOnePoolPerExistingScript) {
    auto& m = Manager();
    m.AddPool(App("pid", "", {1, 2, 25, 600}, ".php"), {});
    m.AddPool(App("pid", "cgi", {1, 2, 25, 600}, "/cgi/*"), {});
    auto yes = [](const std::string&) { return true; };

    auto x = m.Select("/a/x.php", yes);
    auto y = m.Select("/a/Y.PHP", yes);  // '.' selectors compare without case
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, platform::Md5Hex("/a/x.php"));
    EXPECT_EQ(*y, platform::Md5Hex("/a/Y.PHP"));
    AppPool* px = m.FindPool(*x);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->args(), "/a/x.php");  // the script name is its command line
    EXPECT_EQ(px->selector(), "");
    EXPECT_EQ(px->live(), 1);

    // Path info is cut off: the same pool, found again by its digest.
    std::size_t before = m.pools().size();
    auto idx = m.Select("/index.php/extra/path", yes);
    ASSERT_TRUE(idx);
    EXPECT_EQ(*idx, platform::Md5Hex("/index.php"));
    EXPECT_EQ(m.Select("/index.php", yes), idx);
    EXPECT_EQ(m.pools().size(), before + 1);

    EXPECT_EQ(m.Select("/cgi/run", yes), std::optional<std::string>("cgi"));
    EXPECT_EQ(m.Select("/other.py", yes), std::nullopt);
    // A script that does not exist starts nothing.
    before = m.pools().size();
    EXPECT_EQ(m.Select("/nothing-here.php", [](const std::string&) { return false; }),
              std::nullopt);
    EXPECT_EQ(m.pools().size(), before);

    PoolConnection c = m.Connect(*x);
    ASSERT_TRUE(c);
    EXPECT_EQ(Exchange(c, "mine"), "mine");
    m.Release(c);
}

TEST_F(PoolTest, ShutdownKillsAndReportsTheProcessesStillRunning) {
    auto& m = Manager();
    AppPool* a = m.AddPool(App("stubborn", "one", {3, 2, 25, 600}), {});
    AppPool* b = m.AddPool(App("stubborn", "two", {1, 2, 25, 600}), {});
    PoolConnection busy = m.Connect("two");  // a process in the middle of a request
    ASSERT_TRUE(busy);
    std::vector<pid_t> pids = a->pids();
    ASSERT_EQ(pids.size(), 3u);
    // One died before the shutdown: it is not reported as killed.
    pid_t dead = pids[1];
    kill(dead, SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(dead), &info, WEXITED | WNOWAIT);
    pid_t serving = b->pids().at(0);
    // A process just started may not have set its signals up yet.
    for (pid_t pid : {pids[0], pids[2], serving}) ASSERT_TRUE(WaitUntil([&] { return IgnoresTerm(pid); }));
    m.Shutdown();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Killing process [" + std::to_string(pids[0]) + "] [one]\n",
                            "Killing process [" + std::to_string(pids[2]) + "] [one]\n",
                            "Killing process [" + std::to_string(serving) + "] [two]\n"}));
    pids.push_back(serving);
    for (pid_t pid : pids) {
        EXPECT_FALSE(Alive(pid));
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Korva_FastCGI" / "one"));
    platform::CloseSocket(busy.fd);
}

TEST_F(PoolTest, PoolsNamingOneSocketShareItsProcesses) {
    auto& m = Manager();
    // ".x,.y" of one application, and another application on the same BindPath.
    AppPool* x = m.AddPool(App("pid", "shared", {2, 2, 4, 600}, ".x"), {});
    AppPool* y = m.AddPool(App("pid", "shared", {2, 2, 4, 600}, ".y"), {});
    AppPool* z = m.AddPool(App("echo", "shared", {2, 2, 4, 600}, ".z"), {});
    EXPECT_EQ(x->live(), 2) << "the socket already has its StartServers";
    EXPECT_EQ(y->pids(), x->pids());
    EXPECT_EQ(z->pids(), x->pids());
    EXPECT_TRUE(errors().empty()) << errors().front();

    // Every process of the socket counts: growth stops at MaxServers for all.
    std::vector<PoolConnection> held;
    for (int i = 0; i < 6; ++i) held.push_back(m.Connect("shared"));
    EXPECT_EQ(x->live(), 4);
    EXPECT_EQ(y->open_connections(), 6);
    // Each connection is served by one of the processes, none stranded on
    // a socket file that a later pool replaced.
    std::vector<pid_t> pids = x->pids();
    for (auto& c : held) {
        ASSERT_TRUE(c);
        std::string who = Exchange(c);
        EXPECT_NE(std::find(pids.begin(), pids.end(), std::stoi(who)), pids.end()) << who;
        m.Release(c);
    }

    // Retirement counts them together too: down to StartServers of the socket.
    m.MaintainAll();
    now_ += 601;
    m.MaintainAll();
    EXPECT_EQ(x->live(), 2);
}

TEST_F(PoolTest, ConcurrentRequestsAndMaintenance) {
    auto& m = Manager(50);
    m.AddPool(App("echo", "many", {1, 2, 6, 1}), {});
    m.StartBackground();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                PoolConnection c = m.Connect("many");
                std::string body = std::to_string(t * 100 + i);
                if (c && Exchange(c, body) == body) ++ok;
                m.Release(c);
                if (i % 5 == 0) now_ += 2;
                if (i % 7 == 0) m.MaintainAll();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 120);
    EXPECT_EQ(m.descriptors().InUse(), 0);
}

}  // namespace
}  // namespace korva::fcgi
