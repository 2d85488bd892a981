// korva_status loaded as a real module into the in-memory host. The probe
// build of the module lets a test run each thread's cycle when it chooses.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/test_host.h"
#include "kvapi.h"
#include "platform/codepage.h"
#include "platform/dynlib.h"
#include "platform/shm.h"
#include "plugins/status/texts.h"

extern char** environ;

namespace korva::status {
namespace {

using testing::Response;
using testing::TestHost;
using testing::TestRequest;

// Runs the record tool as a second process and returns what it printed.
std::string RecordFromAnotherProcess() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the write end of the pipe, and the child closes its copy of the
    // read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char tool[] = KORVA_STATUS_RECORD_TOOL;
    char* argv[] = {tool, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end here. Otherwise read would never see end-of-file, because
    // the parent's open copy would keep the pipe alive after the tool exits.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        // A failing exit keeps the output but prefixes it, so the comparison fails and shows both.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "tool failed: " + out;
    } else {
        out = "spawn failed";
    }
    close(fds[0]);
    return out;
}

std::string Pid() { return std::to_string(getpid()); }

// The path is always /status.perf and only REQUEST_URI varies, so the refusals in
// OtherPathsAreRefused come from the URI alone.
TestRequest PageRequest(const std::string& uri) {
    TestRequest r;
    r.info.path = "/status.perf";
    r.extra_vars.emplace_back("REQUEST_URI", uri);
    return r;
}

class StatusModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // The pid and a per-process counter give each test its own region name, so tests in one
        // run and concurrent test processes never share a record.
        name_ = "/korva-status-test-" + Pid() + "-" + std::to_string(++counter);
        setenv("KORVA_STATUS_SHM", name_.c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVA_STATUS_SHM"); }

    // The tests expect nullopt when no region by that name exists: before any initialisation and
    // after the module is freed.
    std::optional<std::string> Record() const { return platform::ReadSharedText(name_); }

    // The production module publishes on its own schedule; its first record
    // follows initialisation within moments.
    std::string AwaitRecord() const {
        // Polls every 2 ms for up to 20 s. On timeout it returns "no record", so the calling
        // EXPECT_EQ fails with a readable value.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = Record();
            if (text && !text->empty()) return *text;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "no record";
    }

    std::string name_;
};

// The library is opened directly, without the host, so Korva_InitPlugin never runs.
TEST_F(StatusModuleTest, InformationFromANeverInitialisedLibraryChangesNothing) {
    platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.Open(TestHost::PluginPath("korva_status"))) << lib.error();
    auto info = lib.Function<KORVA_GET_PLUGIN_INFO_FN>("Korva_GetPluginInfo");
    ASSERT_NE(info, nullptr);
    char *name = nullptr, *version = nullptr, *author = nullptr, *description = nullptr;
    info(&name, &version, &author, &description);
    EXPECT_EQ(platform::GbkToUtf8(name), "状态监视器");
    EXPECT_STREQ(version, "1.0");
    EXPECT_STREQ(author, "Oskel");
    EXPECT_EQ(platform::GbkToUtf8(description), "获取并提供 Korva 运行时的连接情况。");
    char* again = nullptr;
    info(&again, &version, &author, &description);
    // 618: 620: The tool prints the record followed by a newline, and it reads the same region
    // from a separate process.
    EXPECT_EQ(again, name);  // static texts
    EXPECT_EQ(Record(), std::nullopt);  // no record without initialisation
}

TEST_F(StatusModuleTest, ZeroRecordBeforeTrafficEmptyPageAndCleanShutdown) {
    TestHost host;
    host::Plugin* plugin = host.Load(TestHost::PluginPath("korva_status"));
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(host.host().HasTrafficHooks());
    EXPECT_EQ(AwaitRecord(), "0|0|0|0|0|" + Pid());
    EXPECT_EQ(RecordFromAnotherProcess(), "0|0|0|0|0|" + Pid() + "\n");

    Response r = host.Send(PageRequest("/status.perf"), plugin);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 200);
    // The body is empty because no listener has had traffic yet, so there is no entry to list.
    EXPECT_EQ(r.body, "");
    host::HeaderList expected = {{"Content-Type", "text/html; charset=gb2312"},
                                 {"Content-Length", "0"},
                                 {"X-Powered-By", "Korva Web Server"},
                                 {"Cache-Control", "no-cache, no-store, must-revalidate"},
                                 {"Pragma", "no-cache"}};
    EXPECT_EQ(r.headers, expected);

    // Stopping waits for neither thread's pause, and takes the record away.
    host.Free();
    EXPECT_EQ(Record(), std::nullopt);
}

TEST_F(StatusModuleTest, RecordFollowsTrafficOnItsOwnSchedule) {
    TestHost host;
    ASSERT_NE(host.Load(TestHost::PluginPath("korva_status")), nullptr);
    EXPECT_EQ(AwaitRecord(), "0|0|0|0|0|" + Pid());
    host.listener(0)->connections = 4;
    host.Traffic(host.listener(0), KV_HOOK_TRAFFIC_UP, 100);
    host.Traffic(host.listener(0), KV_HOOK_TRAFFIC_DOWN, 200);
    // A later cycle of the publishing thread, whatever the speeds by then.
    std::string prefix = "4|100|200|";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string record;
    while (std::chrono::steady_clock::now() < deadline) {
        record = Record().value_or("");
        // rfind(prefix, 0) matches only at position 0, which makes this a starts-with test. The
        // speeds after the prefix depend on when the publishing thread ran.
        if (record.rfind(prefix, 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(record.substr(0, prefix.size()), prefix) << record;
}

TEST_F(StatusModuleTest, OtherPathsAreRefused) {
    TestHost host;
    host::Plugin* plugin = host.Load(TestHost::PluginPath("korva_status"));
    ASSERT_NE(plugin, nullptr);
    // The last one is longer than the first 1024-byte read.
    for (const std::string& uri : std::vector<std::string>{"/status.perf?x", "/Status.perf", "/status.perf/", "/", "",
                            "/status.perf" + std::string(3000, 'a')}) {
        SCOPED_TRACE(uri.substr(0, 20));
        // The call log is cleared before each request, so the checks below see only this request's
        // calls.
        host.ClearRecords();
        Response r = host.Send(PageRequest(uri), plugin);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("Visit /status.perf to browse performance information"),
                  std::string::npos);
        bool refused = false;
        for (const auto& c : host.calls()) {
            // A refused request must send no headers. The refusal is counted only when
            // KV_SEND_ERROR carried 403 and returned 1.
            EXPECT_NE(c.code, KV_SEND_HEADERS);
            if (c.code == KV_SEND_ERROR && c.param == 403 && c.result == 1) refused = true;
        }
        EXPECT_TRUE(refused);
    }
}

TEST_F(StatusModuleTest, InitFailsCleanlyWithoutTheRecord) {
    // A name with further slashes in it, for which the test expects region creation to fail.
    setenv("KORVA_STATUS_SHM", "/no/such/region", 1);
    TestHost host;
    host.Load(TestHost::PluginPath("korva_status"), "", /*expect_init=*/false);
    // A failed Init must leave no traffic hook behind.
    EXPECT_FALSE(host.host().HasTrafficHooks());
    for (const auto& c : host.calls()) EXPECT_NE(c.code, KV_REGISTER_HOOK);
    bool logged = false;
    for (const auto& line : host.log())
        if (line.find("cannot create the shared memory \"/no/such/region\"") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(StatusModuleTest, ARecordThatAnotherLiveServerWritesStaysItsOwn) {
    // Another process of the same program (a fork of this one) wrote the record.
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(other, 0);
    const std::string theirs = "3|100|200|0|0|" + std::to_string(other);
    {
        platform::SharedMemory region;
        ASSERT_TRUE(region.Create(name_, 4096));
        // The copy includes the terminating NUL, so the record reads back as exactly theirs.
        std::memcpy(region.data(), theirs.c_str(), theirs.size() + 1);
        {
            TestHost host;
            host.Load(TestHost::PluginPath("korva_status"));
            // Long enough for at least one publishing round, which must leave the other server's
            // record alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a publishing round
            EXPECT_EQ(Record(), theirs);
            bool logged = false;
            for (const auto& line : host.log())
                if (line.find("belongs to the running server " + std::to_string(other)) != std::string::npos)
                    logged = true;
            EXPECT_TRUE(logged);
        }
        EXPECT_EQ(Record(), theirs) << "freeing the module must not delete another server's record";
        // Killing and reaping the child leaves the record's pid without a live process.
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    // Its writer gone, the record is stale and a new server takes the name.
    TestHost host;
    host.Load(TestHost::PluginPath("korva_status"));
    // 732: The host loads the probe build, and probe_ opens the same library path to look up its
    // step functions.
    EXPECT_TRUE(AwaitRecord().ends_with("|" + Pid()));
}

// The probe build: cycles run only when the test steps them.
class StatusCycleTest : public StatusModuleTest {
protected:
    void SetUp() override {
        StatusModuleTest::SetUp();
        plugin_ = host_.Load(KORVA_STATUS_PROBE);
        ASSERT_NE(plugin_, nullptr);
        ASSERT_TRUE(probe_.Open(KORVA_STATUS_PROBE)) << probe_.error();
        idle_ = probe_.Function<int (*)()>("korva_status_probe_idle");
        step_ = probe_.Function<int (*)(int)>("korva_status_probe_step");
        ASSERT_NE(idle_, nullptr);
        ASSERT_NE(step_, nullptr);
        ASSERT_EQ(idle_(), 1);  // the first cycles, right after initialisation
    }
    void TearDown() override {
        // The host frees the module before the probe handle is closed.
        host_.Free();
        probe_.Close();
        StatusModuleTest::TearDown();
    }
    // Step 0 runs a sampling cycle and step 1 publishes the record. Each must return 1.
    void Sample() { ASSERT_EQ(step_(0), 1); }
    void Publish() { ASSERT_EQ(step_(1), 1); }
    std::string Page() {
        Response r = host_.Send(PageRequest("/status.perf"), plugin_);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.status, 200);
        // Content-Length must equal the body's size in bytes, and the body is GBK text.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=gb2312");
        return r.body;
    }

    TestHost host_;
    host::Plugin* plugin_ = nullptr;
    platform::DynamicLibrary probe_;
    int (*idle_)() = nullptr;
    int (*step_)(int) = nullptr;
};

TEST_F(StatusCycleTest, TwoListenersSummedInRecordAndListedInFirstSeenOrder) {
    host::Listener* l0 = host_.listener(0);  // 127.0.0.1:8080
    host::Listener* l1 = host_.listener(1);  // 127.0.0.1:8081
    l0->connections = 2;
    l1->connections = 1;
    // The cycles that idle_ waited for have already published a zero record.
    EXPECT_EQ(Record(), "0|0|0|0|0|" + Pid());

    // Listener 1 gets traffic first, so it is entry #1 on the page, ahead of listener 0.
    host_.Traffic(l1, KV_HOOK_TRAFFIC_UP, 24);
    host_.Traffic(l0, KV_HOOK_TRAFFIC_UP, 1000);
    host_.Traffic(l0, KV_HOOK_TRAFFIC_DOWN, 300);
    host_.Traffic(l1, KV_HOOK_TRAFFIC_DOWN, 700);
    Sample();  // the first cycle that sees traffic reports no speed
    EXPECT_EQ(Page(), platform::Utf8ToGbk(
                          "监听器: #1 @ {127.0.0.1,8081}<br />连接数: 1<br />上行速度: 0.00KB/s, "
                          "下行速度: 0.00KB/s<br />总流量: 上行 24 B, 下行 700 B<br /><br />"
                          "监听器: #2 @ {127.0.0.1,8080}<br />连接数: 2<br />上行速度: 0.00KB/s, "
                          "下行速度: 0.00KB/s<br />总流量: 上行 1,000 B, 下行 300 B<br /><br />"));

    host_.Traffic(l0, KV_HOOK_TRAFFIC_UP, 1536);
    host_.Traffic(l1, KV_HOOK_TRAFFIC_UP, 1234567);
    host_.Traffic(l1, KV_HOOK_TRAFFIC_DOWN, 512);
    Sample();
    Publish();
    // Up total 1000 + 1536 + 24 + 1234567 = 1237127. Down total 300 + 700 + 512 = 1512. Up speed
    // 1536 + 1234567 = 1236103, and down speed 512. The page shows 1234567 / 1024 = 1205.63 KB/s
    // for listener 1.
    std::string record = "3|1237127|1512|1236103|512|" + Pid();
    EXPECT_EQ(Record(), record);
    EXPECT_EQ(RecordFromAnotherProcess(), record + "\n");
    EXPECT_EQ(Page(), platform::Utf8ToGbk(
                          "监听器: #1 @ {127.0.0.1,8081}<br />连接数: 1<br />上行速度: 1205.63KB/s, "
                          "下行速度: 0.50KB/s<br />总流量: 上行 1,234,591 B, 下行 1,212 B<br /><br />"
                          "监听器: #2 @ {127.0.0.1,8080}<br />连接数: 2<br />上行速度: 1.50KB/s, "
                          "下行速度: 0.00KB/s<br />总流量: 上行 2,536 B, 下行 300 B<br /><br />"));

    // A quiet cycle: speeds back to zero, totals kept.
    l0->connections = 0;
    Sample();
    Publish();
    // Connections sum to 0 + 1, both speeds drop to 0, and the totals stay.
    EXPECT_EQ(Record(), "1|1237127|1512|0|0|" + Pid());
}

TEST_F(StatusCycleTest, UnknownListenerAddressLeavesEmptyBraces) {
    // 812: 4 threads × 2000 rounds give 24000 bytes up at 3 each and 40000 bytes down at 5 each.
    host::Listener unnamed;  // no address, no port
    host_.Traffic(&unnamed, KV_HOOK_TRAFFIC_DOWN, 5);
    EXPECT_EQ(Page(), platform::Utf8ToGbk(
                          "监听器: #1 @ {,}<br />连接数: 0<br />上行速度: 0.00KB/s, "
                          "下行速度: 0.00KB/s<br />总流量: 上行 0 B, 下行 5 B<br /><br />"));
}

TEST_F(StatusCycleTest, ConcurrentTrafficPagesAndCyclesLoseNoByte) {
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<host::Listener*> listeners = {host_.listener(0), host_.listener(1),
                                              host_.listener(2)};
    std::atomic<bool> done{false};
    // Cycles and page requests run alongside the senders. The final totals come out exact only if
    // no Add is lost to them.
    std::thread cycles([&] {
        while (!done) {
            step_(0);
            step_(1);
        }
    });
    std::thread pages([&] {
        while (!done) host_.Send(PageRequest("/status.perf"), plugin_);
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                host::Listener* l = listeners[static_cast<size_t>(i + t) % listeners.size()];
                host_.Traffic(l, KV_HOOK_TRAFFIC_UP, 3);
                host_.Traffic(l, KV_HOOK_TRAFFIC_DOWN, 5);
            }
        });
    }
    for (auto& s : senders) s.join();
    done = true;
    cycles.join();
    pages.join();
    // This publish runs after every thread has joined, so the record reflects all traffic.
    Publish();
    std::string record = Record().value_or("");
    std::string totals = std::to_string(kThreads * kRounds * 3) + "|" +
                         std::to_string(kThreads * kRounds * 5) + "|";
    // The leading 0 is the connection sum, since this test sets no connections.
    EXPECT_EQ(record.substr(0, 2 + totals.size()), "0|" + totals) << record;
}

}  // namespace
}  // namespace korva::status
