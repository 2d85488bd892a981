// Child processes that die with the server: a spawner thread forks them (so
// that PR_SET_PDEATHSIG, which follows the forking thread, lasts as long as
// the spawner), each in its own process group with standard output and error
// on /dev/null. Spawner's members and the free functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korva::platform {

struct SpawnRequest {
    std::string program;             // executed as is (no PATH search)
    std::vector<std::string> argv;   // argv[0] included; empty: {program}
    std::vector<std::string> env;    // NAME=VALUE entries, the whole environment
    std::string directory;           // working directory; empty: unchanged
    int stdin_fd = -1;               // becomes descriptor 0; -1: /dev/null
    // Further descriptors the child keeps: {descriptor here, number in the child}.
    // The child numbers must be 3 and above and distinct.
    std::vector<std::pair<int, int>> inherit;
    // The identity the program runs with (a server running as root starts its
    // applications unprivileged); -1 keeps ours. Supplementary groups become
    // just `gid`.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// The user and group ids of a user name; false when there is no such user.
bool LookUpUser(const std::string& name, uid_t* uid, gid_t* gid);

struct SpawnResult {
    pid_t pid = -1;  // > 0 on success
    int error = 0;   // errno of the step that failed (fork, or exec in the child)
};

class Spawner {
public:
    Spawner();
    ~Spawner();  // ends the thread; children still running get SIGKILL from the kernel
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Starts a process from the spawner thread and waits until it runs the
    // program (or failed to). Returns an error once the spawner is stopped.
    SpawnResult Spawn(const SpawnRequest& request);
    // Ends the thread now; later Spawn calls fail with ECANCELED.
    void Stop();

private:
    struct Job;
    void Run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Whether a child of this process still runs. A child found ended is reaped,
// so the pid must not be used afterwards. An unknown pid counts as ended.
bool ChildRunning(pid_t pid);
// The same; a child found ended leaves its wait status (waitpid's) in *status,
// -1 for a pid that is no child of ours.
bool ChildRunning(pid_t pid, int* status);
// Whether some child of this process has ended and waits to be reaped (one
// system call; reaps none). False when there is no such child.
bool AnyChildEnded();
// Sends a signal to the child alone.
bool SignalChild(pid_t pid, int signal);
// SIGKILL to the child's process group (the child and what it forked), then
// waits for the child itself.
void KillAndReap(pid_t pid);

// Splits a command line into arguments the way Windows programs do:
// blanks separate, double quotes group, 2n backslashes before a quote give n
// backslashes, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view line);

// The current process environment as NAME=VALUE entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace korva::platform
