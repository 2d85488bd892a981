/*
 * Starts and watches child processes on Linux. Spawn queues a Job living on the caller's stack and
 * sleeps on cv_; the one spawner thread takes jobs in order, drops the lock while ForkExec runs,
 * then stores the result, sets done and wakes every waiter. ForkExec builds argv, envp and the
 * group list before fork. The child takes a new process group, the requested identity, a death
 * signal and default signals, rearranges descriptors and reports any errno through a close-on-exec
 * pipe. Free functions wrap waitpid, waitid and kill, split command lines and copy environ.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

// The C library's environment array, read by CurrentEnvironment.
extern char** environ;

namespace korva::platform {

// Lives on the stack of the Spawn call that made it; Spawn cannot return before done is set under
// mu_, so Run's pointer stays valid.
struct Spawner::Job {
    const SpawnRequest* request;
    SpawnResult result;
    bool done = false;
};

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
// Defined for headers that lack it, so the close_range call below compiles.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Marks every descriptor from `first` on close-on-exec. Runs between fork and
// exec, so only async-signal-safe calls.
void CloseOnExecFrom(int first) {
    // With this flag close_range marks rather than closes, up to the highest descriptor (~0U); a
    // kernel without the call or flag returns an error and the loop below does the work.
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    struct rlimit rl;
    // The loop stops at the soft descriptor limit when it is finite and below 65536; e.g. a limit
    // of 1024 marks first through 1023.
    int limit = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(limit))
        limit = static_cast<int>(rl.rlim_cur);
    for (int fd = first; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// errno is saved first so the write can't change what is reported; the parent takes exactly
// sizeof(int) bytes as a failure.
[[noreturn]] void ChildFail(int report_fd) {
    int err = errno;
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

SpawnResult ForkExec(const SpawnRequest& request) {
    SpawnResult result;
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argv_strings = request.argv;
    // An empty argv becomes {program}, so the child always gets an argv[0].
    if (argv_strings.empty()) argv_strings.push_back(request.program);
    std::vector<char*> argv;
    // The char pointers point into argv_strings and env_strings, which must stay alive and
    // unchanged until execve.
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = request.env;
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Starts at 2 so scratch is at least 3. Example: inherit {{7,3},{9,5}} gives top_target 5 and
    // scratch 6, so temporaries at 6 and above never land on 0 through 5 while dup2 fills them.
    int top_target = 2;
    for (const auto& [from, to] : request.inherit) {
        if (to < 3 || from < 0) {
            result.error = EINVAL;
            return result;
        }
        if (to > top_target) top_target = to;
    }
    // Allocated before fork because the child may only make async-signal-safe calls.
    std::vector<int> moved(request.inherit.size(), -1);

    // The user's own groups come along, as login, Apache and php-fpm give
    // them (Debian's packages grant www-data their folders through a group).
    // Looked up here: the group database is no business of a forked child.
    std::vector<gid_t> groups;
    // A group list exists only when gid is given; with a uid as well, the user's groups from
    // getgrouplist replace it, and when the lookup fails it stays just {gid}.
    if (request.gid != static_cast<gid_t>(-1)) {
        groups.push_back(request.gid);
        if (request.uid != static_cast<uid_t>(-1)) {
            std::vector<char> buffer(16384);
            passwd pw{};
            passwd* found = nullptr;
            if (getpwuid_r(request.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
                int count = 64;
                std::vector<gid_t> list(static_cast<std::size_t>(count));
                // getgrouplist returns -1 and stores the needed count when 64 entries are too few;
                // the retry uses that size, and a second failure leaves the list as {gid}.
                if (getgrouplist(found->pw_name, request.gid, list.data(), &count) < 0 && count > 64) {
                    list.resize(static_cast<std::size_t>(count));
                    if (getgrouplist(found->pw_name, request.gid, list.data(), &count) < 0) count = 0;
                }
                if (count > 0) groups.assign(list.begin(), list.begin() + count);
            }
        }
    }

    // Close-on-exec so the parent's copy never leaks into a program; the child uses dup2 copies
    // instead.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        result.error = errno;
        return result;
    }
    int report[2];
    // Both ends close on exec: a successful execve closes the child's write end, so the parent's
    // read ends with nothing read.
    if (pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        close(devnull);
        return result;
    }
    // Taken before fork so the child can tell whether the forking process is still its parent.
    const pid_t parent = getpid();
    const int scratch = top_target + 1;  // temporaries live above every target

    pid_t pid = fork();
    if (pid < 0) {
        result.error = errno;
        close(report[0]);
        close(report[1]);
        close(devnull);
        return result;
    }
    if (pid == 0) {
        // The report end moves to scratch or above so the dup2 calls below cannot overwrite it.
        int rep = fcntl(report[1], F_DUPFD_CLOEXEC, scratch);
        if (rep < 0) _exit(127);
        // Its own group lets KillAndReap's kill(-pid) reach the child and everything it forks
        // without touching the server.
        setpgid(0, 0);
        // Before the death signal: changing credentials clears it.
        if (request.gid != static_cast<gid_t>(-1)) {
            // setgroups and setgid need privilege, so they run before setuid gives it up.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(request.gid) != 0) ChildFail(rep);
        }
        if (request.uid != static_cast<uid_t>(-1) && setuid(request.uid) != 0) ChildFail(rep);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(rep);
        // prctl only covers a death after it is armed; if the parent already died, getppid shows
        // another process and nothing would kill this child later.
        if (getppid() != parent) _exit(127);  // the server is already gone
        sigset_t none;
        sigemptyset(&none);
        // The mask and ignored dispositions inherited from the spawner thread would survive exec,
        // so the program is given defaults.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);

        // stdin and /dev/null are first copied above scratch, so dup2 onto 0 through 2 cannot
        // destroy a source that itself sits at 0, 1 or 2.
        int in = fcntl(request.stdin_fd >= 0 ? request.stdin_fd : devnull, F_DUPFD_CLOEXEC, scratch);
        int null_copy = fcntl(devnull, F_DUPFD_CLOEXEC, scratch);
        if (in < 0 || null_copy < 0) ChildFail(rep);
        for (std::size_t i = 0; i < request.inherit.size(); ++i) {
            // Every inherited descriptor is copied above all targets before any dup2, so a pair
            // like {{4,3},{3,4}} swaps correctly instead of one overwriting the other.
            moved[i] = fcntl(request.inherit[i].first, F_DUPFD_CLOEXEC, scratch);
            if (moved[i] < 0) ChildFail(rep);
        }
        // dup2 clears close-on-exec on its target, so 0, 1, 2 and the inherit targets survive exec
        // while the scratch copies do not.
        if (dup2(in, 0) < 0 || dup2(null_copy, 1) < 0 || dup2(null_copy, 2) < 0) ChildFail(rep);
        for (std::size_t i = 0; i < request.inherit.size(); ++i)
            if (dup2(moved[i], request.inherit[i].second) < 0) ChildFail(rep);
        // Everything above the highest target, including the report pipe and the scratch copies,
        // is marked close-on-exec.
        CloseOnExecFrom(top_target + 1);
        if (!request.directory.empty() && chdir(request.directory.c_str()) != 0) ChildFail(rep);
        execve(request.program.c_str(), argv.data(), envp.data());
        ChildFail(rep);
    }

    // The parent's write end must close, or the read below would never see end of file after a
    // successful exec.
    close(report[1]);
    close(devnull);
    int child_error = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // Four bytes mean a pre-exec failure; zero bytes mean the write end closed without a report,
    // and the pid is returned.
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        // The child reported a failure before exec and exits at once.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // A reported 0 becomes ECHILD so a failed result always carries a nonzero error.
        result.error = child_error ? child_error : ECHILD;
        return result;
    }
    result.pid = pid;
    return result;
}

}  // namespace

// mu_, cv_, jobs_ and stopping_ are declared before thread_, so they are built before Run starts
// using them.
Spawner::Spawner() : thread_([this] { Run(); }) {}

Spawner::~Spawner() { Stop(); }

void Spawner::Stop() {
    {
        std::lock_guard lock(mu_);
        // A second Stop after the join returns at once.
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    // Joining is skipped when Stop runs on the spawner thread itself, since a thread cannot join
    // itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

SpawnResult Spawner::Spawn(const SpawnRequest& request) {
    Job job{&request, {}, false};
    std::unique_lock lock(mu_);
    if (stopping_) {
        job.result.error = ECANCELED;
        return job.result;
    }
    // The queue holds a pointer to the local job, kept valid by the wait below.
    jobs_.push_back(&job);
    // notify_all because cv_ is shared by the spawner thread and every waiting caller.
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.result;
}

void Spawner::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        // Stop takes priority over queued work: once stopping_ is set, jobs not yet started are
        // failed with ECANCELED below.
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            for (Job* job : jobs_) {
                job->result.error = ECANCELED;
                job->done = true;
            }
            jobs_.clear();
            cv_.notify_all();
            return;
        }
        Job* job = jobs_.front();
        jobs_.pop_front();
        // The lock is released during fork and exec so other callers can queue meanwhile; forking
        // happens only on this thread, which the death signal depends on.
        lock.unlock();
        SpawnResult result = ForkExec(*job->request);
        lock.lock();
        job->result = result;
        job->done = true;
        cv_.notify_all();
    }
}

bool LookUpUser(const std::string& name, uid_t* uid, gid_t* gid) {
    if (name.empty()) return false;
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
}

bool ChildRunning(pid_t pid) { return ChildRunning(pid, nullptr); }

// waitpid with WNOHANG returns 0 for a running child, the pid for an ended child it has now reaped
// (filling *status), and -1 for a pid that is not our child; EINTR is retried.
bool ChildRunning(pid_t pid, int* status) {
    if (status) *status = 0;
    if (pid <= 0) return false;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == 0) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && status) *status = -1;  // not ours: no exit to tell
        return false;
    }
}

bool AnyChildEnded() {
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for a later waitpid; si_pid stays 0 when children exist
        // but none has ended, and ECHILD with no children gives false.
        int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r == 0 && info.si_pid != 0;
    }
}

bool SignalChild(pid_t pid, int signal) { return pid > 0 && kill(pid, signal) == 0; }

void KillAndReap(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    // The direct kill reaches the child even when no group with its pid exists.
    kill(pid, SIGKILL);
    // A blocking wait, retried on EINTR, reaps the child so it leaves no zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Example: a\\\"b "c d" gives two arguments. Three backslashes before a quote append one backslash
// and a literal quote, giving a\"b; the blank ends it; the quoted pair yields c d with its blank
// kept.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    // Marks an argument as started, so "" yields an empty argument while runs of blanks yield
    // none.
    bool have = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2) {
                    current.push_back('"');
                    ++i;
                }
            } else {
                // Backslashes not followed by a quote are kept as they are, e.g. C:\dir stays
                // C:\dir.
                current.append(n, '\\');
            }
            have = true;
        } else if (c == '"') {
            quoted = !quoted;
            have = true;
            ++i;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (have) args.push_back(std::move(current));
            current.clear();
            have = false;
            ++i;
        } else {
            current.push_back(c);
            have = true;
            ++i;
        }
    }
    if (have) args.push_back(std::move(current));
    return args;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    // environ may be null when the environment was cleared; the loop checks for that before
    // reading entries.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace korva::platform
