#include "plugins/fastcgi/pool.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/md5.h"
#include "platform/pathmatch.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/strings.h"
#include "plugins/fastcgi/policy.h"

namespace korva::fcgi {

namespace {

// Descriptor numbers the shutdown event and the mutex have in every child.
constexpr int kChildShutdownFd = 3;
constexpr int kChildMutexFd = 4;
// Connections queue here while every process is serving; growth and the I/O
// time-out keep the wait bounded.
constexpr int kUnixBacklog = 1024;
constexpr int kTcpBacklog = 5;
// A process that fails by itself this soon after its start did not start:
// a wrong AppPath, a program that is no FastCGI application, a broken
// configuration. Starts that fail in a row wait 1, 2, 4 ... up to 60 seconds.
constexpr int64_t kQuickExitSeconds = 2;
constexpr int64_t kMaxRetrySeconds = 60;

void SetVariable(std::vector<std::string>* block, std::string_view item) {
    std::string_view name = item.substr(0, item.find('='));
    for (std::string& entry : *block) {
        std::string_view existing = std::string_view(entry).substr(0, entry.find('='));
        if (platform::EqualsNoCase(existing, name)) {
            entry.assign(item);
            return;
        }
    }
    block->emplace_back(item);
}

// The TCP port of a BindPath ("localhost:9000", ":9000"): the number in the
// (at most 5) characters after ':' when at least one follows; nothing else.
std::optional<uint16_t> PortOf(std::string_view bind_path, std::string* host) {
    std::size_t colon = bind_path.find(':');
    if (colon == std::string_view::npos || colon + 1 >= bind_path.size()) return std::nullopt;
    std::string_view digits = bind_path.substr(colon + 1, 5);
    unsigned long port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (host) host->assign(bind_path.substr(0, colon));
    return static_cast<uint16_t>(port > 65535 ? 0 : port);
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Which processes a BindPath reaches: one socket name, or one host and port.
std::string GroupKey(const std::string& bind_path, bool* unix_socket) {
    std::string host;
    if (auto port = PortOf(bind_path, &host)) {
        *unix_socket = false;
        std::string key = host.empty() ? std::string("localhost") : host;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key + ":" + std::to_string(*port);
    }
    *unix_socket = true;
    return bind_path;
}

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Closes a group's listening socket and removes its file, unless the file
// is no longer the one this socket was bound to. state_mu held.
void CloseListener(ProcessGroup& g) {
    if (g.listen_fd < 0) return;
    platform::CloseSocket(g.listen_fd);
    g.listen_fd = -1;
    if (g.socket_inode != 0 && InodeOf(g.socket_path) == g.socket_inode) unlink(g.socket_path.c_str());
    g.socket_inode = 0;
}

void CloseProcessHandles(PoolProcess& p) {
    if (p.shutdown_fd >= 0) close(p.shutdown_fd);
    if (p.mutex_fd >= 0) close(p.mutex_fd);
    p.shutdown_fd = p.mutex_fd = -1;
}

void AskToExit(const PoolProcess& p) {
    if (p.shutdown_fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(p.shutdown_fd, &one, sizeof one);
        (void)ignored;
    }
    platform::SignalChild(p.pid, SIGTERM);
}

}  // namespace

namespace {

// The cut name and extension; the digest only when asked, as most
// configurations have no per-script pool to look it up in.
ScriptKey CutScriptName(std::string_view script_name, bool with_digest) {
    ScriptKey key;
    std::string_view name = script_name;
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::size_t cut = name.find('/', dot);
        if (cut == std::string_view::npos) cut = name.find('\\', dot);
        if (cut != std::string_view::npos) name = name.substr(0, cut);
        key.extension.assign(name.substr(dot));
    }
    key.name.assign(name);
    if (with_digest) key.digest = platform::Md5Hex(key.name);
    return key;
}

}  // namespace

ScriptKey MakeScriptKey(std::string_view script_name) { return CutScriptName(script_name, true); }

// ---------------------------------------------------------------- AppPool

AppPool::AppPool(std::string selector, std::string bind_path, std::string app_path,
                 std::string args, std::vector<std::string> environment, PoolLimits limits)
    : selector_(std::move(selector)),
      bind_path_(std::move(bind_path)),
      app_path_(std::move(app_path)),
      args_(std::move(args)),
      limits_(limits),
      environment_(std::move(environment)) {}

int AppPool::live() const {
    if (!group_) return 0;
    std::lock_guard lock(group_->state_mu);
    return group_->count;
}

int AppPool::open_connections() const {
    if (!group_) return 0;
    std::lock_guard lock(group_->state_mu);
    return group_->open_connections;
}

std::vector<pid_t> AppPool::pids() const {
    std::vector<pid_t> out;
    if (!group_) return out;
    std::lock_guard lock(group_->state_mu);
    for (const auto& p : group_->processes) out.push_back(p.pid);
    return out;
}

std::vector<std::string> AppPool::environment() const {
    std::lock_guard lock(env_mu_);
    return environment_;
}

// ---------------------------------------------------------------- PoolManager

PoolManager::PoolManager(PoolOptions options) : options_(std::move(options)) {
    if (!options_.now) {
        options_.now = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
        };
    }
    if (!options_.error_out) {
        options_.error_out = [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        };
    }
}

PoolManager::~PoolManager() { Shutdown(); }

void PoolManager::Error(std::string_view text) { options_.error_out(text); }

std::string PoolManager::SocketPath(std::string_view bind_path) const {
    return options_.runtime_dir + "/Korva_FastCGI/" + std::string(bind_path);
}

void PoolManager::StartBackground() {
    std::lock_guard lock(stop_mu_);
    if (background_.joinable() || stop_) return;
    background_ = std::thread([this] { Run(); });
}

void PoolManager::Run() {
    for (;;) {
        MaintainAll();
        if (options_.on_pass) options_.on_pass();
        std::unique_lock lock(stop_mu_);
        if (stop_cv_.wait_for(lock, std::chrono::milliseconds(options_.maintenance_period_ms),
                              [&] { return stop_; }))
            return;
    }
}

AppPool* PoolManager::AddPool(const PoolConfig& config, std::vector<std::string> environment) {
    for (const std::string& item : config.environment) SetVariable(&environment, item);
    auto pool = std::make_unique<AppPool>(config.selector, config.bind_path, config.app_path,
                                          config.args, std::move(environment), config.limits);
    AppPool* raw = pool.get();
    {
        std::lock_guard lock(manager_mu_);
        if (shut_down_) return nullptr;
        if (!raw->bind_path().empty()) raw->group_ = GroupFor(raw->bind_path());
        pools_.push_back(std::move(pool));
    }
    if (raw->group_) {
        std::lock_guard spawn(raw->group_->spawn_mu);
        // A pool that joins a socket already served only tops it up.
        if (raw->live() < raw->limits().start_servers) SpawnBatch(*raw);
    }
    return raw;
}

ProcessGroup* PoolManager::GroupFor(const std::string& bind_path) {
    bool unix_socket = false;
    std::string key = GroupKey(bind_path, &unix_socket);
    for (auto& g : groups_)
        if (g->key == key) return g.get();
    groups_.push_back(std::make_unique<ProcessGroup>());
    groups_.back()->key = std::move(key);
    groups_.back()->unix_socket = unix_socket;
    return groups_.back().get();
}

std::vector<AppPool*> PoolManager::pools() {
    std::lock_guard lock(manager_mu_);
    std::vector<AppPool*> out;
    for (auto& p : pools_) out.push_back(p.get());
    return out;
}

AppPool* PoolManager::FindPool(std::string_view bind_path) {
    std::lock_guard lock(manager_mu_);
    for (auto& p : pools_)
        if (platform::EqualsNoCase(p->bind_path(), bind_path)) return p.get();
    return nullptr;
}

AppPool* PoolManager::GroupLeader(std::string_view bind_path) {
    if (bind_path.empty()) return nullptr;
    bool unix_socket = false;
    const std::string key = GroupKey(std::string(bind_path), &unix_socket);
    std::lock_guard lock(manager_mu_);
    for (auto& p : pools_)
        if (p->group_ && p->group_->key == key) return p.get();
    return nullptr;
}

std::optional<std::string> PoolManager::Select(
    std::string_view script_name, const std::function<bool(const std::string&)>& exists,
    bool* script_missing, bool* would_start) {
    if (script_missing) *script_missing = false;
    if (would_start) *would_start = false;
    ScriptKey key = CutScriptName(script_name, false);
    std::lock_guard lock(manager_mu_);
    if (shut_down_) return std::nullopt;
    for (auto& p : pools_) {
        if (!p->selector().empty()) continue;
        if (key.digest.empty()) key.digest = platform::Md5Hex(key.name);
        if (platform::EqualsNoCase(p->bind_path(), key.digest)) return p->bind_path();
    }

    for (std::size_t i = 0; i < pools_.size(); ++i) {
        AppPool& p = *pools_[i];
        const std::string& sel = p.selector();
        if (sel.empty()) continue;  // per-script pools are found by digest only
        bool match = sel[0] == '.' ? platform::EqualsNoCase(sel, key.extension)
                                   : platform::PathMatchSpec(key.name, sel);
        if (!match) continue;
        if (!p.bind_path().empty()) return p.bind_path();

        // A template: this script gets processes of its own, but only a
        // script that exists, or any URL would start processes.
        if (!exists || !exists(key.name)) {
            if (script_missing) *script_missing = true;
            return std::nullopt;
        }
        if (would_start) {
            *would_start = true;
            return std::nullopt;
        }
        if (key.digest.empty()) key.digest = platform::Md5Hex(key.name);
        std::vector<std::string> env = platform::CurrentEnvironment();
        if (options_.impersonate != 0) SetVariable(&env, "_FCGI_NTAUTH_IMPERSONATE_=1");
        auto pool = std::make_unique<AppPool>(std::string(), key.digest, p.app_path(),
                                              sel[0] == '.' ? key.name : std::string(),
                                              std::move(env), p.limits());
        AppPool* raw = pool.get();
        raw->group_ = GroupFor(raw->bind_path());
        pools_.push_back(std::move(pool));
        std::lock_guard spawn(raw->group_->spawn_mu);
        SpawnBatch(*raw);
        return raw->bind_path();
    }
    return std::nullopt;
}

void PoolManager::StartFailed(ProcessGroup& g, const std::string& bind_path) {
    ++g.failures;
    const int64_t wait = std::min<int64_t>(int64_t{1} << std::min(g.failures - 1, 6), kMaxRetrySeconds);
    g.retry_at = options_.now() + wait;
    Error("[" + bind_path + "] no process could be started; next attempt in " +
          std::to_string(wait) + " s\n");
}

void PoolManager::Maintain(AppPool& leader) {
    ProcessGroup& g = *leader.group_;
    const int64_t now = options_.now();
    std::lock_guard lock(g.state_mu);
    std::vector<PoolProcess> kept;
    std::string quick_exit;
    for (PoolProcess& p : g.processes) {
        int status = 0;
        if (platform::ChildRunning(p.pid, &status)) {
            // One that outlived its start: the application starts after all.
            if (now - p.started > kQuickExitSeconds) g.failures = 0;
            kept.push_back(p);
            continue;
        }
        // Status 0 is an orderly end (SIGTERM to php-cgi, its request limit).
        if (!p.retiring && WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
            now - p.started <= kQuickExitSeconds && quick_exit.empty())
            quick_exit = "Process [" + std::to_string(p.pid) + "] of [" + leader.bind_path() +
                         "] exited with status " + std::to_string(WEXITSTATUS(status)) +
                         " right after its start\n";
        CloseProcessHandles(p);
    }
    g.processes = std::move(kept);
    g.count = static_cast<int>(g.processes.size());
    if (!quick_exit.empty()) {
        Error(quick_exit);
        StartFailed(g, leader.bind_path());
    }

    std::vector<int64_t> stamps;
    for (const auto& p : g.processes) stamps.push_back(p.stamp);
    for (std::size_t i : RetirePass(stamps, &g.count, leader.limits(), now)) {
        AskToExit(g.processes[i]);
        g.processes[i].retiring = true;
    }
    for (std::size_t i = 0; i < stamps.size(); ++i) g.processes[i].stamp = stamps[i];
}

void PoolManager::SpawnBatch(AppPool& pool) {
    ProcessGroup& g = *pool.group_;
    auto backing_off = [&] {
        std::lock_guard lock(g.state_mu);
        return g.retry_at > options_.now();
    };
    if (backing_off()) return;
    const int batch = BatchSize(pool.live(), pool.limits());
    for (int attempt = 0; MayStartAnother(attempt, batch, pool.live(), pool.limits()); ++attempt) {
        SpawnOne(pool);
        if (backing_off()) break;
    }
}

int PoolManager::OpenEndpoint(AppPool& pool, bool* keep) {
    const std::string& bind = pool.bind_path();
    ProcessGroup& g = *pool.group_;
    int error = 0;
    if (auto port = PortOf(bind, nullptr)) {
        *keep = false;
        if (*port != 0 && bind[0] != ':' && bind.rfind("localhost", 0) != 0) {
            Error("To start a service on a TCP port can not specify a host name.\n"
                  "You should either use \"localhost:<port>\" or  just use \":<port>.\"\n");
            return -1;
        }
        return platform::ListenTcp(*port, kTcpBacklog, &error);
    }
    *keep = true;
    std::lock_guard lock(g.state_mu);
    if (g.listen_fd >= 0) return g.listen_fd;
    // A name is one file in the runtime directory, never a path elsewhere.
    if (bind.empty() || bind == "." || bind == ".." || bind.find('/') != std::string::npos)
        return -1;
    const std::string dir = options_.runtime_dir + "/Korva_FastCGI";
    if (options_.runtime_dir.empty() || !platform::MakePrivateDirectory(dir)) return -1;
    const bool other_user = options_.uid != static_cast<uid_t>(-1);
    if (other_user && chown(dir.c_str(), options_.uid, options_.gid) != 0) return -1;
    std::string path = SocketPath(bind);
    int fd = platform::ListenUnix(path, kUnixBacklog, &error);
    if (fd >= 0) {
        if (other_user && chown(path.c_str(), options_.uid, options_.gid) != 0) {
            platform::CloseSocket(fd);
            unlink(path.c_str());
            return -1;
        }
        g.listen_fd = fd;
        g.socket_path = path;
        g.socket_inode = InodeOf(path);
    } else if (error == EADDRINUSE) {
        Error("Socket " + path + " is in use by another running server; [" + bind +
              "] is not started here\n");
    }
    return fd;
}

bool PoolManager::SpawnOne(AppPool& pool) {
    ProcessGroup& g = *pool.group_;
    if (!options_.refuse_start.empty()) {
        Error(options_.refuse_start);
        std::lock_guard lock(g.state_mu);
        StartFailed(g, pool.bind_path());
        return false;
    }
    bool keep = false;
    int endpoint = OpenEndpoint(pool, &keep);
    int slot = endpoint >= 0 ? descriptors_.Acquire(endpoint) : 0;
    if (slot == 0) {
        if (endpoint >= 0 && !keep) platform::CloseSocket(endpoint);
        Error("Could not get ipc\n");
        // A TCP port taken by the pool's first process is expected; a
        // socket that cannot be made is a failed start.
        if (g.unix_socket) {
            std::lock_guard lock(g.state_mu);
            StartFailed(g, pool.bind_path());
        }
        return false;
    }
    auto release_endpoint = [&] {
        descriptors_.Release(slot);
        if (!keep) platform::CloseSocket(endpoint);
    };

    PoolProcess proc;
    proc.shutdown_fd = eventfd(0, EFD_CLOEXEC);
    proc.mutex_fd = eventfd(1, EFD_CLOEXEC);
    if (proc.shutdown_fd < 0 || proc.mutex_fd < 0) {
        CloseProcessHandles(proc);
        release_endpoint();
        return false;
    }

    platform::SpawnRequest request;
    request.program = pool.app_path();
    request.argv = platform::SplitCommandLine(pool.args());
    if (request.argv.empty()) request.argv.push_back(pool.app_path());
    {
        std::lock_guard lock(pool.env_mu_);
        SetVariable(&pool.environment_, "_FCGI_SHUTDOWN_EVENT_=" + std::to_string(kChildShutdownFd));
        SetVariable(&pool.environment_, "_FCGI_MUTEX_=" + std::to_string(kChildMutexFd));
        request.env = pool.environment_;
    }
    request.directory = DirectoryOf(pool.app_path());
    request.stdin_fd = endpoint;
    request.inherit = {{proc.shutdown_fd, kChildShutdownFd}, {proc.mutex_fd, kChildMutexFd}};
    request.uid = options_.uid;
    request.gid = options_.gid;

    platform::SpawnResult result = spawner_.Spawn(request);
    release_endpoint();
    std::lock_guard lock(g.state_mu);
    if (result.pid <= 0) {
        Error("Error spawning child process, error: " + std::to_string(result.error) + "\n");
        CloseProcessHandles(proc);
        StartFailed(g, pool.bind_path());
        if (g.processes.empty()) CloseListener(g);
        return false;
    }
    proc.pid = result.pid;
    proc.started = options_.now();
    g.processes.push_back(proc);
    ++g.count;
    return true;
}

void PoolManager::TryGrow(AppPool* pool, bool top_up_only, bool wait) {
    if (!pool || !pool->group_) return;
    std::unique_lock spawn(pool->group_->spawn_mu, std::defer_lock);
    if (wait) {
        spawn.lock();
    } else if (!spawn.try_lock()) {
        return;  // someone else is already at it
    }
    Maintain(*pool);
    if (!top_up_only || pool->live() < pool->limits().start_servers) SpawnBatch(*pool);
    // Nobody accepts on the socket and nobody could be started: connections
    // would wait in its queue for nothing. Closed, they fail at once; the
    // next start opens it again. (Replacements, when they start, take over
    // the same socket and serve what queued meanwhile.)
    ProcessGroup& g = *pool->group_;
    std::lock_guard lock(g.state_mu);
    if (g.processes.empty()) CloseListener(g);
}

PoolConnection PoolManager::OpenClient(const std::string& bind_path, int* error, bool* busy) {
    PoolConnection c;
    *busy = false;
    platform::Connection conn;
    std::string host;
    if (auto port = PortOf(bind_path, &host)) {
        if (host.empty()) host = "localhost";
        conn = platform::ConnectTcp(host, *port, options_.io_timeout);
        if (conn.status == platform::ConnectStatus::kUnknownHost)
            Error("Unknown host: " + host + "\n");
    } else if (!bind_path.empty() && bind_path.find('/') == std::string::npos) {
        conn = platform::ConnectUnix(SocketPath(bind_path));
    } else {
        conn.error = EINVAL;
    }
    *error = conn.error;
    if (conn.status != platform::ConnectStatus::kConnected) {
        *busy = conn.status == platform::ConnectStatus::kBusy;
        return c;
    }
    c.slot = descriptors_.Acquire(conn.fd);
    if (c.slot == 0) {
        platform::CloseSocket(conn.fd);
        *error = EMFILE;
        return c;
    }
    c.fd = conn.fd;
    return c;
}

bool PoolManager::ChildEndedLately(std::atomic<int64_t>& last_look_ms) {
    constexpr int64_t kChildLookMs = 20;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = last_look_ms.load(std::memory_order_relaxed);
    if (now - last < kChildLookMs) return false;
    if (!last_look_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
    return platform::AnyChildEnded();
}

PoolConnection PoolManager::Connect(const std::string& bind_path) {
    AppPool* pool = GroupLeader(bind_path);
    ProcessGroup* g = pool ? pool->group_ : nullptr;
    // Reaping walks every process of the pool; only worth it on a request
    // when a process has ended or the pool is short of its first batch.
    if (pool && (pool->live() < pool->limits().start_servers || ChildEndedLately(connect_look_ms_)))
        TryGrow(pool, true);
    if (g && g->unix_socket) {
        auto none = [g] {
            std::lock_guard lock(g->state_mu);
            return g->processes.empty();
        };
        // Another thread may be between reaping the last process and
        // starting new ones: wait for it and try once more before deciding.
        if (none()) TryGrow(pool, true, true);
        // No process even after the top-up: nothing would ever accept.
        if (none()) return PoolConnection{};
    }
    int error = 0;
    bool busy = false;
    PoolConnection c = OpenClient(bind_path, &error, &busy);
    if (!c && busy) {
        TryGrow(pool, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.busy_pause_ms));
        c = OpenClient(bind_path, &error, &busy);
    }
    if (!c || !pool) return c;

    c.pool = pool;
    int before, live;
    {
        std::lock_guard lock(g->state_mu);
        before = g->open_connections++;
        live = g->count;
    }
    // The connection waits in the socket's queue until a process is free:
    // more processes, rather than a pause, keep that wait short. A pool that
    // cannot grow is left alone: under steady load every connection finds it
    // busy, and walking its processes each time only makes the requests
    // queue on its locks.
    if (AllBusy(before, live) && MayStartAnother(0, BatchSize(live, pool->limits()), live, pool->limits()))
        TryGrow(pool, false);
    return c;
}

std::optional<PoolConnection> PoolManager::TryConnect(const std::string& bind_path) {
    AppPool* pool = GroupLeader(bind_path);
    ProcessGroup* g = pool ? pool->group_ : nullptr;
    if (!g || !g->unix_socket) return std::nullopt;
    if (pool->live() < pool->limits().start_servers || ChildEndedLately(try_look_ms_)) return std::nullopt;
    {
        std::lock_guard lock(g->state_mu);
        if (g->processes.empty()) return std::nullopt;
        // A pool that should grow for this connection is grown by Connect.
        if (AllBusy(g->open_connections, g->count) &&
            MayStartAnother(0, BatchSize(g->count, pool->limits()), g->count, pool->limits()))
            return std::nullopt;
    }
    int error = 0;
    bool busy = false;
    PoolConnection c = OpenClient(bind_path, &error, &busy);
    if (!c) return std::nullopt;
    c.pool = pool;
    std::lock_guard lock(g->state_mu);
    ++g->open_connections;
    return c;
}

void PoolManager::Watch(const PoolConnection& c) {
    if (c.pool && ChildEndedLately(watch_look_ms_)) TryGrow(c.pool, true);
}

void PoolManager::Release(PoolConnection& c) {
    if (c.fd >= 0) {
        platform::CloseSocket(c.fd);
        descriptors_.Release(c.slot);
    }
    if (c.pool && c.pool->group_) {
        std::lock_guard lock(c.pool->group_->state_mu);
        --c.pool->group_->open_connections;
    }
    c = PoolConnection{};
}

void PoolManager::MaintainAll() {
    std::lock_guard lock(manager_mu_);
    std::vector<ProcessGroup*> done;
    for (auto& p : pools_) {
        if (!p->group_) continue;  // templates never have processes
        // Pools sharing a socket are maintained once, by the first of them.
        if (std::find(done.begin(), done.end(), p->group_) != done.end()) continue;
        done.push_back(p->group_);
        // Dead processes are replaced here too, so a pool left without any
        // recovers before the next request has to wait for it; a start
        // that keeps failing waits for its next attempt.
        TryGrow(p.get(), true);
    }
}

void PoolManager::Shutdown() {
    {
        std::lock_guard lock(stop_mu_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    {
        std::lock_guard lock(manager_mu_);
        if (shut_down_) return;
        shut_down_ = true;
        for (auto& g : groups_) {
            std::lock_guard state(g->state_mu);
            for (const PoolProcess& proc : g->processes) AskToExit(proc);
        }
    }
    if (background_.joinable()) background_.join();

    std::vector<std::unique_ptr<AppPool>> pools;
    std::vector<std::unique_ptr<ProcessGroup>> groups;
    {
        std::lock_guard lock(manager_mu_);
        pools.swap(pools_);
        groups.swap(groups_);
    }
    for (auto& p : pools) {
        ProcessGroup* g = p->group_;
        if (!g) continue;
        std::lock_guard spawn(g->spawn_mu);
        std::lock_guard state(g->state_mu);
        // Every process is reported under the first pool that names its socket.
        for (PoolProcess& proc : g->processes) {
            // One that already ended is reaped here, not reported as killed.
            if (platform::ChildRunning(proc.pid)) {
                char line[64 + 260];
                std::snprintf(line, sizeof line, "Killing process [%d] [%s]\n",
                              static_cast<int>(proc.pid), p->bind_path().c_str());
                Error(line);
                platform::KillAndReap(proc.pid);
            }
            CloseProcessHandles(proc);
        }
        g->processes.clear();
        g->count = 0;
        CloseListener(*g);
    }
    spawner_.Stop();
}

}  // namespace korva::fcgi
