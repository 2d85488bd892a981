/*
 * Keeps one server per root with an advisory flock on a pid file, raises the descriptor limit, and
 * tells whether a pid belongs to a live process whose /proc command name equals ours. The lock
 * lasts as long as the InstanceLock's descriptor stays open.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korva::platform {
namespace {

// getline drops comm's trailing newline; an unreadable file yields an empty name.
std::string CommOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) close(fd_);
}

bool InstanceLock::Acquire(const std::string& path, int* holder_pid, std::string* error) {
    if (holder_pid) *holder_pid = 0;
    // O_CREAT lets the first server make the file; O_CLOEXEC keeps child processes from inheriting
    // the descriptor and with it the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        char text[32] = {};
        // At most 31 bytes are read into the 32, so text stays zero-terminated for atoi.
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n > 0 && holder_pid) *holder_pid = std::atoi(text);
        close(fd);
        // EWOULDBLOCK is the ordinary case of another holder, so only other failures set *error.
        if (saved != EWOULDBLOCK && error) *error = path + ": " + std::strerror(saved);
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first means a shorter pid leaves no digits of an older, longer one behind.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock is what counts; the pid is only for the message of the next one.
    }
    fd_ = fd;
    return true;
}

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited soft limit is reported as 2^20 (1048576) descriptors instead of the
    // RLIM_INFINITY value.
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

bool SameProgramAlive(int pid) {
    if (pid <= 0) return false;
    // EPERM from kill still means the process exists, so only ESRCH rules it out.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string theirs = CommOf(std::to_string(pid));
    // An empty name, as from a process that exits before its comm is read, never counts as a
    // match.
    return !theirs.empty() && theirs == CommOf("self");
}

}  // namespace korva::platform
