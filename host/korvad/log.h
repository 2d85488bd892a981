// The server's two logs under <root>/Logs: error.log (module KV_LOG messages
// and the server's own, each also written to standard error) and access.log
// (one line per request, when enabled). Thread-safe; lines are never torn.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace korva::korvad {

class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens (creates) the logs in `dir`; the access log only when `access`.
    // A log that cannot be opened is reported on standard error and skipped.
    void Open(const std::string& dir, bool access);

    void Error(std::string_view message);
    void Access(std::string_view line);  // a line without its end

private:
    std::mutex mu_;
    int error_fd_ = -1;
    int access_fd_ = -1;
};

// "[10/Oct/2000:13:55:36 +0000]"-style local time for the access log and
// "2000-10-10 13:55:36" for the error log.
std::string AccessTime();
std::string ErrorTime();

}  // namespace korva::korvad
