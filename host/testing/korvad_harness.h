// The real korvad for end-to-end tests: a throw-away root, a free port, the server process and
// clients (curl, raw sockets); failures reach the running GoogleTest test, never as exceptions.
// The free functions may be called from any thread, a TempRoot or KorvadProcess from one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korva::testing {

// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes `bytes`, creating the parent directories first.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A loopback TCP port that nobody listens on at the time of the call.
int FreePort();
// A connected socket to 127.0.0.1:`port`, or -1.
int Connect(int port);
// Whether something accepts connections on 127.0.0.1:`port`.
bool Listening(int port);
// Everything `fd` yields until the peer closes or `quiet` passes without a byte.
std::string ReadAll(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(3));
// Sends `bytes` on a new connection and returns the whole answer ("connect failed"
// when there was no connection): for requests that curl would refuse or tidy.
std::string Raw(int port, const std::string& bytes,
                std::chrono::milliseconds quiet = std::chrono::seconds(3));
// The status code of a raw HTTP/1.1 answer, 0 when it does not start like one.
int StatusOf(const std::string& response);

// `s` as one word for sh, inside single quotes.
std::string Quote(const std::string& s);
// "http://127.0.0.1:<port><path>".
std::string LocalUrl(int port, const std::string& path);

struct HttpReply {
    int status = 0;  // of the final response, after any 100 Continue
    std::map<std::string, std::string> headers;  // lower-case names, last value
    std::string head;  // the final response's status line and headers as sent
    std::string body;
    int curl_exit = -1;  // 0 when the transfer completed; what arrived is kept either way
    std::string curl_message;
};
// Runs curl on `url` with `options` (curl's own words, already quoted for sh),
// for what a real client does: uploads from files, chunked bodies, HTTP/1.0.
HttpReply Fetch(const std::string& url, const std::string& options = "",
                std::chrono::seconds limit = std::chrono::seconds(30));

// Live processes named `name` (the name in /proc/PID/stat) whose parent is
// `parent`: the workers korvad or one of its modules started.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& name);

// The build's korvad and a file of the bundled server root in the source tree.
std::string KorvadPath();
std::string BundledFile(const std::string& relative);

// A directory under the system's temporary directory, removed with everything
// in it when the object goes.
class TempRoot {
  public:
    explicit TempRoot(const std::string& prefix = "korva-e2e");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
    void WriteFile(const std::string& relative, const std::string& bytes) const;
    std::string ReadFile(const std::string& relative) const;
    void MakeDirs(const std::string& relative) const;
    // The bundled server root's file at the same relative path, e.g. Config/MimeTypes.ini.
    void CopyBundled(const std::string& relative) const;

  private:
    std::string dir_;
};

// The text of a Hosts/*.ini site bound to 127.0.0.1; an empty run_level leaves
// the key out.
struct Site {
    std::string authority = "*";
    int port = 0;
    std::string doc_root;
    std::string default_pages = "index.html";
    std::string run_level = "exec";
};
std::string SiteIni(const Site& site);

// korvad started as `korvad --root ROOT ARGS...`, its stdout and stderr in
// ROOT/Logs/stdout.txt. Unless `env` names it, KORVA_STATUS_SHM is a name of
// this start alone, so that test servers never meet each other's status record.
class KorvadProcess {
  public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    KorvadProcess() = default;
    ~KorvadProcess();  // Stop() when still running
    KorvadProcess(const KorvadProcess&) = delete;
    KorvadProcess& operator=(const KorvadProcess&) = delete;

    bool Start(const std::string& root, const std::vector<std::string>& args = {},
               const Environment& env = {});
    // Until `port` accepts connections; fails the test when korvad exits first
    // or `limit` passes, with what korvad printed.
    bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGTERM and the exit status: -1 when it ended by a signal or never ran, the
    // same status again once it has ended. One that has not ended after `limit`
    // fails the test and is killed.
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));

    pid_t pid() const { return pid_; }
    // When set before Start: the child's limit of open files (soft and hard),
    // as `prlimit --nofile` would set it.
    int max_open_files = 0;
    bool running() const { return pid_ > 0; }
    std::string Output() const;  // what it printed so far

  private:
    void Reaped(int wait_status);
    std::string root_;
    pid_t pid_ = 0;
    int exit_ = -1;
};

}  // namespace korva::testing
