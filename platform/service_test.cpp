/*
 * Exercises the service functions end to end against a throwaway service directory. Each test
 * points KORVA_SERVICE_DIR at a fresh temporary directory and installs a shell script that prints
 * its arguments and then sleeps, acting as a server that never reports its state. The tests cover
 * the state sequence from install to removal, states reported by the process itself, the pid and
 * start-time identity check, name and path checks, write rights and concurrent starts. TearDown
 * kills any recorded process and restores the environment, so a failing test leaves no server
 * behind.
 */
#include "platform/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korva::platform::service {
namespace {

namespace fs = std::filesystem;

// A service directory and a stand-in server (a script that only waits) per test.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-service-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::getenv("KORVA_SERVICE_DIR") ? std::getenv("KORVA_SERVICE_DIR") : "";
        // The services subdirectory does not exist yet; the first call that needs it creates it.
        setenv("KORVA_SERVICE_DIR", (dir_ + "/services").c_str(), 1);
        fs::create_directories(dir_ + "/root/Logs");
        exe_ = dir_ + "/root/server";
        // The echo puts "args: " and the arguments on the first log line, which the lifecycle test
        // reads. exec keeps the pid that Start recorded.
        std::ofstream(exe_) << "#!/bin/sh\necho \"args: $*\"\nexec sleep 30\n";
        // Owner read, write and execute is enough for Start's X_OK check.
        fs::permissions(exe_, fs::perms::owner_all);
    }
    void TearDown() override {
        std::string ignored;
        // Ends any server a test left running; the error returned when none runs is ignored.
        Kill(name_, &ignored);
        if (old_.empty())
            unsetenv("KORVA_SERVICE_DIR");
        else
            setenv("KORVA_SERVICE_DIR", old_.c_str(), 1);
        fs::remove_all(dir_);
    }

    // Waits up to 5 s for the state.
    bool WaitFor(State want) {
        // 100 tries 50 ms apart make up the 5 s.
        for (int i = 0; i < 100; ++i) {
            if (QueryState(name_) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string dir_, old_, exe_;
    std::string name_ = "KorvaTest";
};

TEST_F(ServiceTest, LifecycleMovesThroughTheScmStates) {
    std::string error;
    EXPECT_EQ(QueryState(name_), kNoService);
    // Start fails before Install because there is no registration to read.
    EXPECT_FALSE(Start(name_, &error));

    ASSERT_TRUE(Install(name_, exe_, &error)) << error;
    EXPECT_EQ(QueryState(name_), kStopped);
    EXPECT_EQ(ProcessId(name_), 0);

    ASSERT_TRUE(Start(name_, &error)) << error;
    // The stand-in never reports, so it stays start pending; a server reports running.
    EXPECT_EQ(QueryState(name_), kStartPending);
    const pid_t pid = ProcessId(name_);
    ASSERT_GT(pid, 0);
    // The server was forked by a child that called setsid, so its session differs from this
    // process's session.
    EXPECT_NE(getsid(pid), getsid(0)) << "runs in a session of its own";
    EXPECT_FALSE(Start(name_, &error)) << "a second start while running is refused";

    // Standard streams go to the log of the server root; it gets the service arguments.
    std::string line;
    // The script's output reaches the log asynchronously, so the first line is polled for up to 5
    // s.
    for (int i = 0; i < 100 && line.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream log(dir_ + "/root/Logs/service.log");
        std::getline(log, line);
    }
    EXPECT_EQ(line, "args: --service " + name_);

    ASSERT_TRUE(Stop(name_, &error)) << error;
    // The script dies of SIGTERM, so its record stops matching a live process and the state
    // becomes kStopped.
    EXPECT_TRUE(WaitFor(kStopped));
    EXPECT_FALSE(Stop(name_, &error));

    ASSERT_TRUE(Remove(name_, &error)) << error;
    // After removal the state is kNoService, and a second Remove fails.
    EXPECT_EQ(QueryState(name_), kNoService);
    EXPECT_FALSE(Remove(name_, &error));

}

TEST_F(ServiceTest, ReportedStateIsTheQueriedState) {
    std::string error;
    ASSERT_TRUE(Install(name_, exe_, &error)) << error;
    // The test process records itself with its own pid and start time, so it passes the liveness
    // check.
    ReportState(name_, kRunning);  // this test process plays the server
    EXPECT_EQ(QueryState(name_), kRunning);
    EXPECT_EQ(ProcessId(name_), getpid());
    ReportState(name_, kStopPending);
    EXPECT_EQ(QueryState(name_), kStopPending);
    // kStopped removes the run file because the pid in it is this process.
    ReportState(name_, kStopped);
    EXPECT_EQ(QueryState(name_), kStopped);
}

TEST_F(ServiceTest, KillEndsOnlyTheRecordedProcess) {
    std::string error;
    ASSERT_TRUE(Install(name_, exe_, &error)) << error;
    // A second copy of the same program, not started through the service.
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(Start(name_, &error)) << error;
    const pid_t pid = ProcessId(name_);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Kill(name_, &error)) << error;
    EXPECT_TRUE(WaitFor(kStopped));
    // WNOHANG returns 0 while the child is still running.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the unrelated copy still runs";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_FALSE(Kill(name_, &error)) << "nothing recorded runs any more";
}

TEST_F(ServiceTest, RecycledPidIsNotTakenForTheService) {
    std::string error;
    ASSERT_TRUE(Install(name_, exe_, &error)) << error;
    // A record naming a live process that was started at another time.
    std::ofstream(dir_ + "/services/" + name_ + ".run") << "pid=" << getpid() << "\nstart=1\nstate=4\n";
    EXPECT_EQ(QueryState(name_), kStopped);
    EXPECT_FALSE(Kill(name_, &error));
}

TEST_F(ServiceTest, BadNamesAndExecutablesAreRefused) {
    std::string error;
    // Each name fails ValidName, so neither call touches the disk.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(Install(name, exe_, &error)) << name;
        EXPECT_EQ(QueryState(name), kNoService) << name;
    }
    EXPECT_FALSE(Install(name_, "relative/server", &error));
    // Install does not check that the executable exists. Start's access check does, and the
    // service stays stopped.
    ASSERT_TRUE(Install(name_, dir_ + "/root/missing", &error));
    EXPECT_FALSE(Start(name_, &error));
    EXPECT_EQ(QueryState(name_), kStopped);
}

TEST_F(ServiceTest, RightsFollowTheServiceDirectory) {
    EXPECT_TRUE(HasRights());
    // The check is made only for a non-root user, for whom mkdir under /proc is refused.
    if (geteuid() != 0) {
        setenv("KORVA_SERVICE_DIR", "/proc/korva-no-rights", 1);
        EXPECT_FALSE(HasRights());
    }
}

// Lock serialises the four calls. The first starts the server, and the rest find its record
// already written and alive, so exactly one succeeds.
TEST_F(ServiceTest, ConcurrentStartsRunOneProcess) {
    std::string error;
    ASSERT_TRUE(Install(name_, exe_, &error)) << error;
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            std::string e;
            if (Start(name_, &e)) ++started;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_GT(ProcessId(name_), 0);
}

}  // namespace
}  // namespace korva::platform::service
