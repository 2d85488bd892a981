/*
 * Exercises the process helpers with gtest by starting real programs and checking what they leave
 * behind. SplitCommandLine is checked against a table of quoting cases. Each SpawnerTest case
 * builds a SpawnRequest, calls Spawn, then observes the child through files it wrote in the
 * per-test directory, through waitpid, /proc or ChildRunning, or ends it with KillAndReap. Several
 * cases scope a Spawner in a block, because leaving the block is expected to kill its children
 * with SIGKILL, and the test process then reaps them.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace korva::platform {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, which the polling loops below take as "not
// written yet" or "process gone".
std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SplitCommandLine, WindowsRules) {
    // Each pair is a command line and the argv it must split into; C++ escapes double every
    // backslash, so the source text "a\\\\b" is the four-byte string a\\b.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {"   ", {}},
        {"php-cgi -c /etc/php.ini", {"php-cgi", "-c", "/etc/php.ini"}},
        {"a  \t b", {"a", "b"}},
        {"\"with space\" x", {"with space", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"a\\\\b", {"a\\\\b"}},         // backslashes not before a quote are literal
        {"a\\\"b", {"a\"b"}},           // odd count: a literal quote
        {"\"a\\\\\" b", {"a\\", "b"}},  // even count: half, and the quote closes
        {"/a/x.php", {"/a/x.php"}},
    };
    // The line is streamed on failure so the failing case can be identified.
    for (const auto& [line, args] : cases) EXPECT_EQ(SplitCommandLine(line), args) << line;
}

// Gives every test its own scratch directory, named after the pid and the test name, so concurrent
// runs and different tests never share files.
class SpawnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("spawn_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // Removes the directory together with everything the children wrote into it.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The child must read stdin from `in`, see only request.env, start in request.directory, and hold
// descriptors 0 to 3 only.
TEST_F(SpawnerTest, ChildGetsItsEnvironmentDirectoryAndOnlyItsDescriptors) {
    int in = open((dir_ / "input.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(write(in, "from stdin", 10), 10);
    // Rewinds so that reading through this descriptor starts at the text just written.
    lseek(in, 0, SEEK_SET);
    int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec, still not inherited

    Spawner spawner;
    SpawnRequest request;
    request.program = "/bin/sh";
    // The script copies stdin, $GREETING, the working directory and the sorted list of its open
    // descriptors into out.txt, all relative to the requested directory.
    request.argv = {"sh", "-c",
                 "cat > out.txt; echo \"$GREETING\" >> out.txt; pwd >> out.txt; "
                 "ls /proc/self/fd | sort -n | tr '\\n' ' ' >> out.txt; echo $$ > pid.txt"};
    request.env = {"GREETING=hello there", "PATH=/usr/bin:/bin"};
    request.directory = dir_.string();
    request.stdin_fd = in;
    // Asks for the parent's `extra` to appear as descriptor 3 in the child.
    request.inherit = {{extra, 3}};
    SpawnResult r = spawner.Spawn(request);
    ASSERT_GT(r.pid, 0) << r.error;
    int status = 0;
    ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // ls itself holds one more descriptor while it lists them.
    std::string out = Slurp(dir_ / "out.txt");
    // Everything up to the last newline: cat copies "from stdin" without a newline, so echo's
    // output follows it directly.
    EXPECT_EQ(out.substr(0, out.rfind('\n', out.size() - 1) + 1),
              "from stdin" "hello there\n" + dir_.string() + "\n");
    // The last line has no newline, since tr turned each into a space; it must begin "0 1 2 3 ".
    EXPECT_EQ(out.substr(out.rfind('\n') + 1).substr(0, 8), "0 1 2 3 ");
    // Ten bytes are "0 1 2 3 " plus one single-digit descriptor of ls and its space, so any
    // inherited `in` or `leaked` would lengthen it.
    EXPECT_EQ(out.substr(out.rfind('\n') + 1).size(), 10u) << out;
    close(in);
    close(extra);
    close(leaked);
}

// A failed start comes back as pid -1 with the errno of the failing step in error, for a missing
// program and for a missing directory alike.
TEST_F(SpawnerTest, ExecFailureIsReportedWithItsErrno) {
    Spawner spawner;
    SpawnRequest request;
    request.program = (dir_ / "missing").string();
    SpawnResult r = spawner.Spawn(request);
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.error, ENOENT);
    request.program = "/bin/true";
    request.directory = (dir_ / "no-such-dir").string();
    EXPECT_EQ(spawner.Spawn(request).error, ENOENT);
}

TEST_F(SpawnerTest, ChildrenDieWithTheSpawnerAndLiveInTheirOwnGroup) {
    pid_t pid;
    {
        Spawner spawner;
        SpawnRequest request;
        request.program = "/bin/sleep";
        request.argv = {"sleep", "30"};
        SpawnResult r = spawner.Spawn(request);
        ASSERT_GT(r.pid, 0);
        pid = r.pid;
        // A process group id equal to the pid means the child leads its own group.
        EXPECT_EQ(getpgid(pid), pid);
        EXPECT_TRUE(ChildRunning(pid));
    }
    int status = 0;
    // The test process is still the parent, so it reaps the killed child itself.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    Spawner stopped;
    // After Stop, Spawn starts nothing and reports ECANCELED.
    stopped.Stop();
    SpawnRequest request;
    request.program = "/bin/true";
    EXPECT_EQ(stopped.Spawn(request).error, ECANCELED);
}

TEST_F(SpawnerTest, ChildRunsAsTheUserAskedForAndStillDiesWithTheSpawner) {
    if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(LookUpUser("nobody", &uid, &gid));
    uid_t unused_uid;
    gid_t unused_gid;
    EXPECT_FALSE(LookUpUser("no-such-user-here", &unused_uid, &unused_gid));
    pid_t pid;
    {
        Spawner spawner;
        SpawnRequest request;
        request.program = "/bin/sleep";
        request.argv = {"sleep", "30"};
        request.uid = uid;
        request.gid = gid;
        SpawnResult r = spawner.Spawn(request);
        ASSERT_GT(r.pid, 0) << r.error;
        pid = r.pid;
        // The Uid and Gid lines list real, effective, saved and filesystem ids, so all four must
        // equal the requested one.
        std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
        const std::string u = std::to_string(uid), g = std::to_string(gid);
        EXPECT_NE(status.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"),
                  std::string::npos) << status;
        EXPECT_NE(status.find("\nGid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"),
                  std::string::npos) << status;
        // The kernel ends each group with a space; only the primary gid may remain, so none of
        // root's groups survived.
        EXPECT_NE(status.find("\nGroups:\t" + g + " \n"), std::string::npos) << status;
    }
    // A user's supplementary groups come along, as with login or Apache:
    // Debian grants www-data folders such as /etc/icingaweb2 through one.
    uid_t www_uid;
    gid_t www_gid;
    if (LookUpUser("www-data", &www_uid, &www_gid)) {
        // Room for 64 groups; getgrouplist returns -1 when the user has more, which fails the
        // assertion.
        int count = 64;
        std::vector<gid_t> expected(64);
        ASSERT_GE(getgrouplist("www-data", www_gid, expected.data(), &count), 0);
        // count now holds the number actually stored.
        expected.resize(static_cast<std::size_t>(count));
        std::sort(expected.begin(), expected.end());
        // Sorted and made unique so that the list compares equal to the sorted /proc list.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        Spawner spawner;
        SpawnRequest request;
        request.program = "/bin/sleep";
        request.argv = {"sleep", "30"};
        request.uid = www_uid;
        request.gid = www_gid;
        SpawnResult r = spawner.Spawn(request);
        ASSERT_GT(r.pid, 0) << r.error;
        std::string status = Slurp("/proc/" + std::to_string(r.pid) + "/status");
        // 9 is the length of "\nGroups:\t", so the substring starts at the first group id.
        std::string line = status.substr(status.find("\nGroups:\t") + 9);
        line = line.substr(0, line.find('\n'));
        std::vector<gid_t> seen;
        // Splits on spaces; the trailing space yields an empty piece, skipped by end > at.
        for (std::size_t at = 0; at < line.size();) {
            std::size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            if (end > at) seen.push_back(static_cast<gid_t>(std::stoul(line.substr(at, end - at))));
            at = end + 1;
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected) << status;
    }
    // The death signal was set after the identity changed, which clears it.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// KillAndReap on the shell must also end the background sleep it started, which shares its process
// group.
TEST_F(SpawnerTest, KillAndReapEndsTheWholeGroup) {
    Spawner spawner;
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", "sleep 30 & echo $! > grandchild.txt; wait"};
    request.directory = dir_.string();
    SpawnResult r = spawner.Spawn(request);
    ASSERT_GT(r.pid, 0);
    // Polls for up to 200 × 10 ms, two seconds, until the shell has recorded the grandchild's pid.
    for (int i = 0; i < 200 && Slurp(dir_ / "grandchild.txt").empty(); ++i) usleep(10000);
    pid_t grandchild = std::atoi(Slurp(dir_ / "grandchild.txt").c_str());
    ASSERT_GT(grandchild, 0);
    KillAndReap(r.pid);
    EXPECT_FALSE(ChildRunning(r.pid));
    // Gone, or a zombie waiting for whoever adopted it.
    auto dead = [&] {
        std::string stat = Slurp("/proc/" + std::to_string(grandchild) + "/stat");
        // In /proc/<pid>/stat the state letter follows the last ')' and one space, so rfind finds
        // it even when the command name holds parentheses.
        return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
    };
    for (int i = 0; i < 200 && !dead(); ++i) usleep(10000);
    EXPECT_TRUE(dead());
}

}  // namespace
}  // namespace korva::platform
