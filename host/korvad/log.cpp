/*
 * Writes timestamped error lines to error.log and standard error, and request lines to access.log,
 * all under one mutex so concurrent lines never interleave. Before Open, or after a failed open, a
 * descriptor stays -1 and that file is skipped.
 */
#include "host/korvad/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace korva::korvad {
namespace {

// Repeats write until every byte is out, resuming after partial writes and EINTR; any other error
// drops the rest of the line.
void WriteLine(int fd, const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string FormatNow(const char* format) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[64];
    // strftime returns 0 when the text does not fit 64 bytes, giving an empty string.
    std::size_t n = strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

}  // namespace

Logger::~Logger() {
    if (error_fd_ >= 0) close(error_fd_);
    if (access_fd_ >= 0) close(access_fd_);
}

void Logger::Open(const std::string& dir, bool access) {
    // A failing mkdir, such as for an existing directory, is ignored; open reports any real
    // problem.
    mkdir(dir.c_str(), 0755);
    auto open_log = [&](const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) WriteLine(2, "korvad: cannot open " + path + ": " + std::strerror(errno) + "\n");
        return fd;
    };
    std::lock_guard lock(mu_);
    error_fd_ = open_log(dir + "/error.log");
    if (access) access_fd_ = open_log(dir + "/access.log");
}

void Logger::Error(std::string_view message) {
    // Trailing CR/LF are stripped, so "x\r\n" becomes the single line "[time] x\n".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.remove_suffix(1);
    std::string line = "[" + ErrorTime() + "] ";
    line += message;
    line += '\n';
    std::lock_guard lock(mu_);
    if (error_fd_ >= 0) WriteLine(error_fd_, line);
    // Standard error gets every line, even without error.log.
    WriteLine(2, line);
}

void Logger::Access(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(mu_);
    // With no access log open, the line is dropped.
    if (access_fd_ >= 0) WriteLine(access_fd_, line);
}

std::string AccessTime() { return FormatNow("[%d/%b/%Y:%H:%M:%S %z]"); }
std::string ErrorTime() { return FormatNow("%Y-%m-%d %H:%M:%S"); }

}  // namespace korva::korvad
