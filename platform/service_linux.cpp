/*
 * Manages named background services on Linux through small files in a per-user or system service
 * directory. Install writes the registration, and Start double-forks a detached server and records
 * its pid and start time. Stop, Kill, Remove, QueryState and ProcessId act only on a recorded
 * process whose start time still matches, and the server calls ReportState to publish its own
 * state or drop its record. Every call that changes files takes Lock, which holds the process-wide
 * mutex and an flock on the per-service lock file; QueryState and ProcessId take only the mutex.
 * Run files are written to a temporary file and renamed into place.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

// A service is two small files in the service directory:
//   <name>.service  "executable=...\nroot=...\n"   written by Install, the registration
//   <name>.run      "pid=...\nstart=...\nstate=...\n" the process and the state it reported
// The start time (field 22 of /proc/<pid>/stat) is kept beside the pid so that a
// recycled pid is never taken for the service, and never signalled.
// <name>.lock serialises the operations of several processes (flock).

namespace korva::platform::service {
namespace {

std::mutex g_mu;  // flock is per open file description; this covers threads of one process

// Rejects names that would leave the service directory or break the paths built from them. The
// empty name, ".", ".." and "a/b" all fail, so every later path is <dir>/<name>.<suffix> inside
// the directory.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Recomputed from ServiceDirectory on each call, so both paths follow the environment as it is at
// the time of the call.
std::string RecordPath(const std::string& name) { return ServiceDirectory() + "/" + name + ".service"; }
std::string RunPath(const std::string& name) { return ServiceDirectory() + "/" + name + ".run"; }

// Creates each prefix of path in turn: for "/a/b" the search from index 1 yields "/a" and then
// "/a/b". EEXIST is accepted at every step, so the final stat is what confirms that the path is a
// directory and not a file of that name.
bool MakeDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// key=value lines; unknown keys are ignored.
bool ReadKeyValues(const std::string& path, std::string* text) {
    // The whole file is read into memory. A missing or unreadable file gives false, which callers
    // take as not installed or as no run record.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// Returns the value of the first line that starts with key followed by '='. For key "pid",
// "pid=42\r" gives "42" and "pidx=1" is skipped. A missing key gives an empty string, which the
// strto* callers turn into 0.
std::string ValueOf(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return {};
}

// Writes to <path>.tmp.<pid> and renames it over path. Readers therefore see either the old
// content or the whole new content, and two processes do not share a temporary file.
bool WriteFileAtomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    fsync(fd);
    close(fd);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Reads /proc/<pid>/stat with system calls only (also used between fork and
// exec). Gives the start time and whether the process is a zombie or gone.
bool ProcessStart(pid_t pid, unsigned long long* start, bool* zombie) {
    // The path /proc/<pid>/stat is assembled by hand without allocation, so this also works in the
    // child between fork and exec. For pid 1234 the digits are collected as 4,3,2,1 and copied
    // back in reverse.
    char path[64];
    char digits[24];
    int d = 0;
    for (pid_t v = pid; v > 0 && d < 20; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    const char prefix[] = "/proc/";
    std::size_t len = 0;
    for (const char* c = prefix; *c; ++c) path[len++] = *c;
    while (d > 0) path[len++] = digits[--d];
    for (const char* c = "/stat"; *c; ++c) path[len++] = *c;
    path[len] = '\0';

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    // At most 1023 bytes are read, which leaves room for the terminator that the scan below relies
    // on.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name is in parentheses and may hold anything: fields follow the last ')'.
    char* p = nullptr;
    for (ssize_t i = n - 1; i >= 0; --i) {
        if (buf[i] == ')') {
            p = buf + i + 1;
            break;
        }
    }
    if (!p) return false;
    // p -> " S ppid ..." ; state is field 3, starttime field 22.
    int field = 2;
    unsigned long long value = 0;
    char state = '?';
    while (*p && field < 22) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 3) state = *p;
        value = 0;
        while (*p && *p != ' ') {
            if (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
    }
    // Fewer than 22 fields is reported as failure.
    if (field != 22) return false;
    *start = value;
    *zombie = state == 'Z' || state == 'X';
    return true;
}

// The parsed content of <name>.run; a pid of 0 means there is no usable record.
struct RunRecord {
    pid_t pid = 0;
    unsigned long long start = 0;
    State state = kStopped;
};

bool ReadRun(const std::string& name, RunRecord* run) {
    std::string text;
    if (!ReadKeyValues(RunPath(name), &text)) return false;
    run->pid = static_cast<pid_t>(std::strtol(ValueOf(text, "pid").c_str(), nullptr, 10));
    run->start = std::strtoull(ValueOf(text, "start").c_str(), nullptr, 10);
    int state = static_cast<int>(std::strtol(ValueOf(text, "state").c_str(), nullptr, 10));
    // A state value outside the range kStartPending..kRunning is taken as kRunning.
    run->state = state >= kStartPending && state <= kRunning ? static_cast<State>(state) : kRunning;
    // A record without a positive pid counts as absent.
    return run->pid > 0;
}

// Whether the recorded process still is the one that was started.
bool Alive(const RunRecord& run) {
    unsigned long long start = 0;
    bool zombie = false;
    if (run.pid <= 0 || !ProcessStart(run.pid, &start, &zombie)) return false;
    // A pid reused by another process has a different start time, so it never matches the recorded
    // one and is never signalled.
    return !zombie && start == run.start;
}

// Produces the same format that the child writes by hand in Start, so ReadRun parses both.
std::string RunText(pid_t pid, unsigned long long start, State state) {
    return "pid=" + std::to_string(pid) + "\nstart=" + std::to_string(start) +
           "\nstate=" + std::to_string(static_cast<int>(state)) + "\n";
}

// Holds the in-process lock and an flock on <name>.lock.
class Lock {
public:
    // guard_ is declared before fd_, so the mutex is taken before the flock. The destructor body
    // closes fd_ before guard_ is destroyed, so the flock is released before the mutex. When the
    // lock file cannot be opened, only the mutex is held.
    explicit Lock(const std::string& name) : guard_(g_mu) {
        const std::string dir = ServiceDirectory();
        MakeDirectories(dir);
        fd_ = open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            // flock is retried when a signal interrupts the wait; any other error leaves the call
            // running without the file lock.
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~Lock() {
        if (fd_ >= 0) close(fd_);  // releases the flock
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

// Returns false so that callers can write return Fail(...); error may be null.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Installed means the registration file exists; a run file on its own does not count.
bool Installed(const std::string& name) { return access(RecordPath(name).c_str(), F_OK) == 0; }

// The running process of the service, when there is one.
bool RunningRecord(const std::string& name, RunRecord* run) {
    // Both steps are needed because a run file can outlive its process, and Alive drops stale or
    // recycled records.
    return ReadRun(name, run) && Alive(*run);
}

// The no-allocation helpers for the child between fork and exec.
void WriteAll(int fd, const char* p, std::size_t n) {
    // Errors other than EINTR end the write silently, since the child has nowhere to report them.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Writes the decimal digits of v without a terminator and returns their count; the do loop writes
// "0" for 0. The run text in Start stays inside its 128 bytes: 4 + 20 + 7 + 20 + 9 = 60 characters
// at most.
std::size_t AppendNumber(char* out, unsigned long long v) {
    char digits[24];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    std::size_t n = 0;
    while (d > 0) out[n++] = digits[--d];
    return n;
}

// Copies text without its terminator and returns its length, so calls can be chained by offset.
std::size_t AppendText(char* out, const char* text) {
    std::size_t n = 0;
    while (text[n]) {
        out[n] = text[n];
        ++n;
    }
    return n;
}

}  // namespace

// The first non-empty choice wins: KORVA_SERVICE_DIR, then the system directory for root, then
// $XDG_STATE_HOME/korva/services, then $HOME/.local/state/korva/services. /tmp takes the place of
// an unset or empty HOME.
std::string ServiceDirectory() {
    const char* env = std::getenv("KORVA_SERVICE_DIR");
    if (env && *env) return env;
    if (geteuid() == 0) return "/var/lib/korva/services";
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state) return std::string(state) + "/korva/services";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/korva/services";
}

// Creates the service directory when needed, then checks that this process may write in it.
bool HasRights() {
    const std::string dir = ServiceDirectory();
    return MakeDirectories(dir) && access(dir.c_str(), W_OK) == 0;
}

bool Install(const std::string& name, const std::string& executable, std::string* error) {
    if (!ValidName(name)) return Fail(error, "invalid service name");
    // The path must be absolute because Start execs it by path and derives the server root from
    // it.
    if (executable.empty() || executable[0] != '/')
        return Fail(error, "the executable needs an absolute path: " + executable);
    const std::string dir = ServiceDirectory();
    if (!MakeDirectories(dir)) return Fail(error, dir + ": " + std::strerror(errno));
    Lock lock(name);
    // The root is the executable's directory: "/opt/k/bin/server" gives "/opt/k/bin". "/server"
    // gives an empty string, which becomes "/".
    std::string root = executable.substr(0, executable.rfind('/'));
    if (root.empty()) root = "/";
    // An existing registration is replaced whole; a running server is not touched.
    if (!WriteFileAtomically(RecordPath(name), "executable=" + executable + "\nroot=" + root + "\n"))
        return Fail(error, RecordPath(name) + ": " + std::strerror(errno));
    return true;
}

bool Remove(const std::string& name, std::string* error) {
    if (!ValidName(name)) return Fail(error, "invalid service name");
    Lock lock(name);
    if (!Installed(name)) return Fail(error, "the service " + name + " is not installed");
    // A removed service must not keep a server running that no record names.
    RunRecord run;
    // SIGTERM is sent without waiting for the process to end.
    if (RunningRecord(name, &run)) kill(run.pid, SIGTERM);
    if (unlink(RecordPath(name).c_str()) != 0)
        return Fail(error, RecordPath(name) + ": " + std::strerror(errno));
    // The run file may already be gone, so the result of its unlink is ignored.
    unlink(RunPath(name).c_str());
    return true;
}

// Takes only the in-process mutex, not the file lock; the files it reads are replaced by rename or
// removed by unlink.
State QueryState(const std::string& name) {
    if (!ValidName(name)) return kNoService;
    std::lock_guard<std::mutex> guard(g_mu);
    // A service that is not installed gives kNoService even when a run file is left over.
    if (!Installed(name)) return kNoService;
    RunRecord run;
    // When no live process matches the record, the state is stopped, whatever state the file last
    // held.
    if (!RunningRecord(name, &run)) return kStopped;
    return run.state;
}

// Gives 0 unless the service is installed and its recorded process is alive.
pid_t ProcessId(const std::string& name) {
    if (!ValidName(name)) return 0;
    std::lock_guard<std::mutex> guard(g_mu);
    RunRecord run;
    if (!Installed(name) || !RunningRecord(name, &run)) return 0;
    return run.pid;
}

bool Start(const std::string& name, std::string* error) {
    if (!ValidName(name)) return Fail(error, "invalid service name");
    Lock lock(name);
    std::string record;
    if (!ReadKeyValues(RecordPath(name), &record))
        return Fail(error, "the service " + name + " is not installed");
    RunRecord run;
    // The check runs under Lock, so of several concurrent Start calls only the first finds no
    // running record. The others see the record that the first child wrote before exec.
    if (RunningRecord(name, &run)) return Fail(error, "the service " + name + " is already running");

    const std::string executable = ValueOf(record, "executable");
    std::string root = ValueOf(record, "root");
    if (executable.empty()) return Fail(error, RecordPath(name) + ": no executable");
    if (root.empty()) root = "/";
    // Checked here so that a missing or non-executable file is reported directly rather than
    // through the child.
    if (access(executable.c_str(), X_OK) != 0)
        return Fail(error, executable + ": " + std::strerror(errno));

    // Everything the child needs is prepared here: after fork only system calls.
    const std::string log = root + "/Logs/service.log";
    // The Logs directory is created on a best-effort basis; if the log cannot be opened later, the
    // child writes to /dev/null.
    mkdir((root + "/Logs").c_str(), 0755);
    const std::string run_path = RunPath(name);
    // A fixed temporary name works here because the parent holds Lock until the child has execed.
    const std::string run_temp = run_path + ".tmp.start";
    // argv is built before fork so that the child needs no allocation.
    const char* argv[] = {executable.c_str(), "--service", name.c_str(), nullptr};

    int report[2];
    // The pipe is close-on-exec. A successful exec closes the server's write end and the parent
    // reads end of file; a failed exec sends errno through the pipe.
    if (pipe2(report, O_CLOEXEC) != 0) return Fail(error, std::string("pipe: ") + std::strerror(errno));

    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return Fail(error, std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The intermediate child starts a new session, forks the server and exits at once, with 0,
        // or with 1 when that fork failed. The server is then reparented and not left for this
        // process to reap.
        setsid();
        pid_t server = fork();
        if (server != 0) _exit(server < 0 ? 1 : 0);
        // The service process: detached, standard streams on the log.
        close(report[0]);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0) out = open("/dev/null", O_WRONLY);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (chdir(root.c_str()) != 0) {
        }
        // Blocked signals and ignored dispositions survive exec, so both are reset for the server;
        // SIGKILL and SIGSTOP cannot be changed.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        }

        // Start pending, recorded before exec so that the server's own
        // "running" report always comes later.
        unsigned long long start = 0;
        bool zombie = false;
        // exec keeps the pid and start time, so the start recorded now is the one that Alive later
        // compares.
        ProcessStart(getpid(), &start, &zombie);
        char text[128];
        std::size_t n = AppendText(text, "pid=");
        n += AppendNumber(text + n, static_cast<unsigned long long>(getpid()));
        n += AppendText(text + n, "\nstart=");
        n += AppendNumber(text + n, start);
        n += AppendText(text + n, "\nstate=2\n");
        int fd = open(run_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            WriteAll(fd, text, n);
            close(fd);
            // The rename makes the record appear whole. If the file cannot be opened, the server
            // still runs, without a record.
            rename(run_temp.c_str(), run_path.c_str());
        }
        // Marks every descriptor from 3 up close-on-exec, so the server inherits only its standard
        // streams.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execv(argv[0], const_cast<char* const*>(argv));
        int e = errno;
        // Reached only when execv failed: the errno goes to the parent, and the record written
        // above is removed.
        WriteAll(report[1], reinterpret_cast<const char*>(&e), sizeof e);
        unlink(run_path.c_str());
        _exit(127);
    }
    // The parent must close its write end, or the read below would never see end of file.
    close(report[1]);
    int status = 0;
    // Only the intermediate child is waited for; it exits right after forking the server.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_errno = 0;
    ssize_t got;
    do {
        // Blocks until the server execs, which gives end of file and got 0, or until it reports a
        // failed exec as a whole int.
        got = read(report[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno))
        return Fail(error, executable + ": " + std::strerror(exec_errno));
    // A non-zero exit of the intermediate child means the second fork failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail(error, "could not start the service process");
    return true;
}

bool Stop(const std::string& name, std::string* error) {
    if (!ValidName(name)) return Fail(error, "invalid service name");
    Lock lock(name);
    if (!Installed(name)) return Fail(error, "the service " + name + " is not installed");
    RunRecord run;
    if (!RunningRecord(name, &run)) return Fail(error, "the service " + name + " is not started");
    // Only the recorded, still-alive pid is signalled.
    if (kill(run.pid, SIGTERM) != 0) return Fail(error, std::string("kill: ") + std::strerror(errno));
    // The record is kept as kStopPending until the server removes it through ReportState or dies,
    // after which QueryState gives kStopped.
    WriteFileAtomically(RunPath(name), RunText(run.pid, run.start, kStopPending));
    return true;
}

// Unlike Stop, Kill needs no registration, only a live recorded process.
bool Kill(const std::string& name, std::string* error) {
    if (!ValidName(name)) return Fail(error, "invalid service name");
    Lock lock(name);
    RunRecord run;
    if (!RunningRecord(name, &run)) return Fail(error, "no process of the service " + name + " runs");
    if (kill(run.pid, SIGKILL) != 0) return Fail(error, std::string("kill: ") + std::strerror(errno));
    // A killed process cannot report, so its record is removed here.
    unlink(RunPath(name).c_str());
    return true;
}

// The calling process records itself with its own pid and start time, so the record passes Alive
// for as long as that process lives.
void ReportState(const std::string& name, State state) {
    if (!ValidName(name)) return;
    Lock lock(name);
    const pid_t self = getpid();
    if (state == kStopped || state == kNoService) {
        RunRecord run;
        // Only our own record: a later instance may have taken over already.
        if (ReadRun(name, &run) && run.pid == self) unlink(RunPath(name).c_str());
        return;
    }
    unsigned long long start = 0;
    bool zombie = false;
    // If the process's own stat cannot be read, nothing is written.
    if (!ProcessStart(self, &start, &zombie)) return;
    WriteFileAtomically(RunPath(name), RunText(self, start, state));
}

}  // namespace korva::platform::service
