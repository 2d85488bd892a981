// The service commands with the real server: korvad /install and /remove,
// korva-sc start, stop, query and kill, on a temporary server root and a
// temporary service directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/testing/korvad_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using korva::testing::FreePort;


namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exit code of a shell command and everything it printed; code stays -1 when popen fails or
// the command did not end with a normal exit.
struct Result {
    int code = -1;
    std::string out;
};

Result Shell(const std::string& command) {
    Result r;
    // Appending 2>&1 folds stderr into out, so a failed assertion can print the tool's own error
    // text.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    int status = pclose(p);
    // A shell ended by a signal gives -1, which never matches the 0, 1 or 2 the tests expect.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A server root of its own: korvad copied to its top (the root is where the
// program lies), one site on a free port, no plugins.
std::string MakeRoot(const std::string& dir, int port) {
    fs::create_directories(dir + "/Config");
    fs::create_directories(dir + "/Hosts");
    fs::create_directories(dir + "/WebRoot");
    fs::create_directories(dir + "/Plugins");
    std::ofstream(dir + "/Config/Korva.ini") << "[Settings]\r\nWriteAccessLog=False\r\n";
    std::ofstream(dir + "/Hosts/default.ini")
        << "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" << port
        << "\r\ndoc_root=WebRoot\r\ndefault_pages=index.html\r\n";
    std::ofstream(dir + "/WebRoot/index.html") << "service page\n";
    // The copy, not the build output, is what /install registers, so the service's root becomes
    // this temporary directory and its log lands under it.
    fs::copy_file(std::string(KORVA_ROOT_OUT) + "/korvad", dir + "/korvad", fs::copy_options::overwrite_existing);
    return dir + "/korvad";
}

class ServiceToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X in place; a null result ends the setup before any path is
        // built on it.
        char tmpl[] = "/tmp/korva-sc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Service records go to this test's own directory; korvad and korva-sc inherit the
        // variable through the shell popen starts.
        setenv("KORVA_SERVICE_DIR", (dir_ + "/services").c_str(), 1);
        // The port is free only at this moment; one test binds it itself on purpose.
        port_ = FreePort();
        korvad_ = MakeRoot(dir_ + "/root", port_);
        sc_ = std::string(KORVA_ROOT_OUT) + "/korva-sc";
    }
    void TearDown() override {
        // Ends a service left running by a failed assertion; when none runs, the failing kill is
        // ignored.
        Shell(sc_ + " kill Korva");
        unsetenv("KORVA_SERVICE_DIR");
        fs::remove_all(dir_);
    }

    // The state as printed, newline included, so callers compare with e.g. "4\n"; a failing query
    // is recorded without stopping the test.
    std::string Query() {
        Result r = Shell(sc_ + " query Korva");
        EXPECT_EQ(r.code, 0);
        return r.out;
    }
    // Polls every 50 ms, so the default 5000 ms allows about 100 queries; false lets the caller
    // print the last state seen.
    bool WaitFor(const std::string& state, std::chrono::milliseconds limit = 5000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Query() == state + "\n") return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // With -s a refused connection yields an empty string, which the tests read as no server on
    // the port.
    std::string Fetch(int port) {
        return Shell("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/").out;
    }

    std::string dir_, korvad_, sc_;
    int port_ = 0;
};

TEST_F(ServiceToolsTest, InstallStartStopRemove) {
    // Before /install no record exists: state 0, and start has nothing to start.
    EXPECT_EQ(Query(), "0\n");
    EXPECT_NE(Shell(sc_ + " start Korva").code, 0) << "no service to start";

    ASSERT_EQ(Shell(korvad_ + " /install").code, 0);
    EXPECT_EQ(Query(), "1\n");

    // Start must return while the server comes up in the background, so its own time is bounded at
    // 2 s and running (4) is awaited apart.
    auto begin = std::chrono::steady_clock::now();
    Result start = Shell(sc_ + " start Korva");
    ASSERT_EQ(start.code, 0) << start.out;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "start returns without waiting";
    ASSERT_TRUE(WaitFor("4")) << Query();
    EXPECT_EQ(Fetch(port_), "service page\n");
    // A second start on a running service must fail.
    EXPECT_NE(Shell(sc_ + " start Korva").code, 0) << "already running";

    ASSERT_EQ(Shell(sc_ + " stop Korva").code, 0);
    EXPECT_TRUE(WaitFor("1")) << Query();
    // After the stop nothing listens, so curl gets no answer.
    EXPECT_EQ(Fetch(port_), "");
    // The service's standard streams went to its log.
    std::ifstream log(dir_ + "/root/Logs/service.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("korvad stopped"), std::string::npos) << text;

    // /remove deletes the record, bringing the state back to 0.
    ASSERT_EQ(Shell(korvad_ + " /remove").code, 0);
    EXPECT_EQ(Query(), "0\n");
}

TEST_F(ServiceToolsTest, KillEndsOnlyTheServiceProcess) {
    // Another korvad of the same program, not started as the service.
    const int other_port = FreePort();
    const std::string other = MakeRoot(dir_ + "/other", other_port);
    // The other server is a plain child of the test with output discarded; if exec fails it exits
    // 127, which the final exit-code check catches.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(other.c_str(), other.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_EQ(Shell(korvad_ + " /install").code, 0);
    ASSERT_EQ(Shell(sc_ + " start Korva").code, 0);
    ASSERT_TRUE(WaitFor("4")) << Query();

    EXPECT_EQ(Shell(sc_ + " kill Korva").code, 0);
    EXPECT_TRUE(WaitFor("1")) << Query();
    EXPECT_EQ(Fetch(port_), "");
    // The other server may still be starting: up to 100 tries at 50 ms, about 5 s.
    for (int i = 0; i < 100 && Fetch(other_port).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Fetch(other_port), "service page\n") << "the other server still runs";
    // With WNOHANG a result of 0 means the child is still alive, so the kill did not reach it.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // SIGTERM must end it with exit 0, an orderly stop.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The record has no live process left, so a second kill fails.
    EXPECT_NE(Shell(sc_ + " kill Korva").code, 0) << "nothing left to kill";
}

TEST_F(ServiceToolsTest, ServerThatCannotStartShowsStopped) {
    // The port is taken: the server gives up and the state falls back to stopped.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The test holds the port in a listening socket so korvad cannot bind it; start still returns
    // 0 because it does not wait for the server.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(Shell(korvad_ + " /install").code, 0);
    ASSERT_EQ(Shell(sc_ + " start Korva").code, 0);
    EXPECT_TRUE(WaitFor("1")) << Query();
    close(fd);
}

TEST_F(ServiceToolsTest, BadUsage) {
    // Usage errors give 2 (no name, unknown command, unknown korvad switch), apart from 1 for an
    // operation that failed.
    EXPECT_EQ(Shell(sc_).code, 2);
    EXPECT_EQ(Shell(sc_ + " pause Korva").code, 2);
    EXPECT_EQ(Shell(korvad_ + " --no-such-switch").code, 2);
}

}  // namespace
