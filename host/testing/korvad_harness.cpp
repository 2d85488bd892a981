/*
 * Helpers for tests that run korvad as a real process: free loopback ports, raw socket exchanges,
 * HTTP fetches through curl, temporary server roots and a handle that starts, watches and stops a
 * korvad child. Fetch has curl write the response head and body to scratch files, then parses the
 * last head into an HttpReply. KorvadProcess::Start forks and execs korvad on a given root and
 * environment with stdout and stderr in Logs/stdout.txt under it; WaitListening and Stop reap the
 * child through Reaped, which records the exit code and clears pid_. Problems are reported as
 * non-fatal test failures, and the caller gets an empty, zero or false result.
 */
#include "host/testing/korvad_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// The test process's environment, copied into korvad's before the overrides are applied.
extern char** environ;

namespace korva::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Port 0 here lets bind pick any free port.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The cast to unsigned char keeps tolower defined for bytes above 127; names are lowered so
// lookups ignore the case korvad used.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A fresh empty file for curl to write into; its path, or empty.
std::string ScratchFile() {
    // The descriptor is closed at once because curl reopens the file by name; an empty path on
    // failure is reported by Fetch.
    std::string path = (fs::temp_directory_path() / "korva-curl-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return "";
    close(fd);
    return path;
}

// Status, headers and raw head of the last response in a curl -D file; a
// 100 Continue or other interim answer comes before it.
void ParseHead(const std::string& text, HttpReply& reply) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Each status line begins a new response, so headers of a 100 Continue before it are
        // dropped; the status is the number after the first space, e.g. "HTTP/1.1 200 OK" gives
        // 200.
        if (line.rfind("HTTP/", 0) == 0) {
            reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
            reply.headers.clear();
            reply.head.clear();
        }
        // getline drops only the \n, so head keeps each line with its \r; the \r is stripped just
        // for the parsed value.
        reply.head += line + "\n";
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) continue;
        // The value is everything after the first colon with leading spaces removed; a repeated
        // header keeps only its last value.
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[Lower(line.substr(0, colon))] = value;
        }
    }
}

// Counts Start calls in this process so each korvad gets its own status shared-memory name.
std::atomic<int> g_starts{0};

}  // namespace

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    // Errors from making the directory show up as the write failure below.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

int FreePort() {
    // The kernel picks the port on bind to 0; the socket is closed again, so another process may
    // take the port before korvad binds it. 0 on failure.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Listening(int port) {
    const int fd = Connect(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Reads until nothing arrives for `quiet`, the peer closes, or an error; with quiet 200 ms a
// response counts as complete after 200 ms without data.
std::string ReadAll(int fd, std::chrono::milliseconds quiet) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string Raw(int port, const std::string& bytes, std::chrono::milliseconds quiet) {
    const int fd = Connect(port);
    if (fd < 0) return "connect failed";
    // MSG_NOSIGNAL makes a peer that already closed give EPIPE instead of a SIGPIPE that would end
    // the test; the answer read is what is judged.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = ReadAll(fd, quiet);
    close(fd);
    return answer;
}

int StatusOf(const std::string& response) {
    // Only an HTTP/1.1 status line of at least 12 bytes counts: "HTTP/1.1 404 Not Found" gives
    // 404, anything else 0.
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

// Single-quotes for the shell, each embedded quote becoming '\'' (close, escaped quote, reopen):
// it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string LocalUrl(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

HttpReply Fetch(const std::string& url, const std::string& options, std::chrono::seconds limit) {
    HttpReply reply;
    const std::string head = ScratchFile(), body = ScratchFile();
    if (head.empty() || body.empty()) {
        ADD_FAILURE() << "no scratch file for curl: " << std::strerror(errno);
        return reply;
    }
    // options go in unquoted so a caller can pass several switches; -sS hides progress but prints
    // errors into curl_message.
    const std::string command = "curl -sS --max-time " + std::to_string(limit.count()) + " -D " +
                                Quote(head) + " -o " + Quote(body) + " " + options + " " +
                                Quote(url) + " 2>&1";
    // "e": the pipe stays out of programs that other threads start meanwhile.
    if (FILE* p = popen(command.c_str(), "re")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, p)) reply.curl_message += chunk;
        const int status = pclose(p);
        reply.curl_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ADD_FAILURE() << "cannot run curl: " << std::strerror(errno);
    }
    // The files are read whether or not curl succeeded, so the reply holds whatever curl wrote,
    // next to curl_exit.
    ParseHead(ReadFile(head), reply);
    reply.body = ReadFile(body);
    std::error_code ec;
    fs::remove(head, ec);
    fs::remove(body, ec);
    return reply;
}

// Lists live (not zombie) processes whose parent is `parent` and whose command name equals `name`
// exactly; /proc entries such as "self" parse to 0 and are skipped.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename().string();
        const pid_t pid = std::atoi(id.c_str());
        if (pid <= 0) continue;
        // "PID (NAME) STATE PPID ...": NAME may hold spaces and parentheses.
        const std::string line = ReadFile("/proc/" + id + "/stat");
        // rfind because the name may itself hold ')'; the state starts two characters after the
        // last one.
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
            out.push_back(pid);
    }
    return out;
}

// Both macros are string literals, joined to the suffix by literal concatenation.
std::string KorvadPath() { return KORVA_ROOT_OUT "/korvad"; }

std::string BundledFile(const std::string& relative) {
    return KORVA_SOURCE_DIR "/root/" + relative;
}

// On failure dir_ stays empty and the destructor removes nothing.
TempRoot::TempRoot(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // Open to others: a server running as root runs its FastCGI applications
    // as an unprivileged user, who must read the scripts under the root.
    if (mkdtemp(pattern.data()) && chmod(pattern.c_str(), 0755) == 0)
        dir_ = pattern;
    else
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
}

TempRoot::~TempRoot() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Relative paths resolve under the root through Path; the free WriteFile creates the parent
// directories.
void TempRoot::WriteFile(const std::string& relative, const std::string& bytes) const {
    korva::testing::WriteFile(Path(relative), bytes);
}

std::string TempRoot::ReadFile(const std::string& relative) const {
    return korva::testing::ReadFile(Path(relative));
}

void TempRoot::MakeDirs(const std::string& relative) const {
    std::error_code ec;
    fs::create_directories(Path(relative), ec);
    if (ec) ADD_FAILURE() << "cannot create " << Path(relative) << ": " << ec.message();
}

// The same relative path on both sides: the file from the source tree's root folder lands at the
// same place in the temporary one.
void TempRoot::CopyBundled(const std::string& relative) const {
    const fs::path to = Path(relative);
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(BundledFile(relative), to, fs::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "cannot copy " << BundledFile(relative) << ": " << ec.message();
}

// CRLF line ends as in the other INI files; run_level is written only when set, so an empty one
// adds no line.
std::string SiteIni(const Site& site) {
    std::string text = "[VirtualHost]\r\nauthority=" + site.authority +
                       "\r\nbind_ip=127.0.0.1\r\nbind_port=" + std::to_string(site.port) +
                       "\r\ndoc_root=" + site.doc_root + "\r\ndefault_pages=" +
                       site.default_pages + "\r\n";
    if (!site.run_level.empty()) text += "run_level=" + site.run_level + "\r\n";
    return text;
}

// A child still running is stopped so no korvad outlives its handle.
KorvadProcess::~KorvadProcess() {
    if (running()) Stop();
}

bool KorvadProcess::Start(const std::string& root, const std::vector<std::string>& args,
                          const Environment& env) {
    if (running()) {
        ADD_FAILURE() << "korvad is already running as " << pid_;
        return false;
    }
    root_ = root;
    // Reset so an earlier run's exit code is not reported for this one.
    exit_ = -1;
    std::error_code ec;
    fs::create_directories(root + "/Logs", ec);

    // Everything the child needs is built here: after fork it may only exec.
    std::vector<std::string> argv_text = {KorvadPath(), "--root", root};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Later entries override earlier ones: the test's environment, then the status name, then env;
    // the map also sorts the result.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Unique per test process and per start, e.g. the third start in pid 4242 gets
    // /korva-e2e-4242-3, so successive or parallel servers never share a segment.
    vars["KORVA_STATUS_SHM"] = "/korva-e2e-" + std::to_string(getpid()) + "-" +
                               std::to_string(++g_starts);
    for (const auto& [name, value] : env) vars[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // The pointers aim into argv_text and env_text, which stay alive until execve as locals of
    // this call.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = root + "/Logs/stdout.txt";
    // O_CLOEXEC keeps the parent's descriptor out of other children; the dup2 copies on 1 and 2
    // lack the flag, so korvad keeps its output.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ADD_FAILURE() << "cannot open " << out_path << ": " << std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        // Set only in the child, soft and hard alike, so a test can starve korvad of descriptors
        // without touching the test process.
        if (max_open_files > 0) {
            rlimit limit{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        // 127 when exec fails; _exit runs no exit handlers or test state in the forked copy.
        _exit(127);
    }
    close(out);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    pid_ = pid;
    return true;
}

void KorvadProcess::Reaped(int wait_status) {
    // A death by signal gives -1.
    exit_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    pid_ = 0;
}

bool KorvadProcess::WaitListening(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!running()) {
            ADD_FAILURE() << "korvad is not running (exit " << exit_ << "): " << Output();
            return false;
        }
        int status = 0;
        // A non-blocking check catches a korvad that already ended, e.g. on a bind failure, and
        // shows its output.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            Reaped(status);
            ADD_FAILURE() << "korvad ended (exit " << exit_ << ") before listening on port " << port
                          << ": " << Output();
            return false;
        }
        // Each try opens and closes one empty connection to the server.
        if (Listening(port)) return true;
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "korvad did not listen on port " << port << ": " << Output();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

int KorvadProcess::Stop(std::chrono::milliseconds limit) {
    if (!running()) return exit_;
    // SIGTERM first, polled every 20 ms up to limit; then SIGKILL and a blocking wait so no child
    // is left, reported as -1.
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    do {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            Reaped(status);
            return exit_;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "korvad did not stop on SIGTERM";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    exit_ = -1;
    return -1;
}

// The file holds both stdout and stderr of the latest start.
std::string KorvadProcess::Output() const {
    return korva::testing::ReadFile(root_ + "/Logs/stdout.txt");
}

}  // namespace korva::testing
