#include "plugins/fastcgi/pool.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
    std::lock_guard lock(state_mu_);
    return count_;
}

int AppPool::open_connections() const {
    std::lock_guard lock(state_mu_);
    return open_connections_;
}

std::vector<pid_t> AppPool::pids() const {
    std::lock_guard lock(state_mu_);
    std::vector<pid_t> out;
    for (const auto& p : processes_) out.push_back(p.pid);
    return out;
}

std::vector<std::string> AppPool::environment() const {
    std::lock_guard lock(state_mu_);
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
        pools_.push_back(std::move(pool));
    }
    if (!raw->bind_path().empty()) {
        std::lock_guard spawn(raw->spawn_mu_);
        SpawnBatch(*raw);
    }
    return raw;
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

std::optional<std::string> PoolManager::Select(
    std::string_view script_name, const std::function<bool(const std::string&)>& exists) {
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
        if (!exists || !exists(key.name)) return std::nullopt;
        if (key.digest.empty()) key.digest = platform::Md5Hex(key.name);
        std::vector<std::string> env = platform::CurrentEnvironment();
        if (options_.impersonate != 0) SetVariable(&env, "_FCGI_NTAUTH_IMPERSONATE_=1");
        auto pool = std::make_unique<AppPool>(std::string(), key.digest, p.app_path(),
                                              sel[0] == '.' ? key.name : std::string(),
                                              std::move(env), p.limits());
        AppPool* raw = pool.get();
        pools_.push_back(std::move(pool));
        std::lock_guard spawn(raw->spawn_mu_);
        SpawnBatch(*raw);
        return raw->bind_path();
    }
    return std::nullopt;
}

void PoolManager::Maintain(AppPool& pool) {
    std::lock_guard lock(pool.state_mu_);
    std::vector<PoolProcess> kept;
    for (PoolProcess& p : pool.processes_) {
        if (platform::ChildRunning(p.pid)) {
            kept.push_back(p);
        } else {
            CloseProcessHandles(p);
        }
    }
    pool.processes_ = std::move(kept);
    pool.count_ = static_cast<int>(pool.processes_.size());

    std::vector<int64_t> stamps;
    for (const auto& p : pool.processes_) stamps.push_back(p.stamp);
    for (std::size_t i : RetirePass(stamps, &pool.count_, pool.limits(), options_.now()))
        AskToExit(pool.processes_[i]);
    for (std::size_t i = 0; i < stamps.size(); ++i) pool.processes_[i].stamp = stamps[i];
}

void PoolManager::SpawnBatch(AppPool& pool) {
    const int batch = BatchSize(pool.live(), pool.limits());
    for (int attempt = 0; MayStartAnother(attempt, batch, pool.live(), pool.limits()); ++attempt)
        SpawnOne(pool);
}

int PoolManager::OpenEndpoint(AppPool& pool, bool* keep) {
    const std::string& bind = pool.bind_path();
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
    std::lock_guard lock(pool.state_mu_);
    if (pool.listen_fd_ >= 0) return pool.listen_fd_;
    // A name is one file in the runtime directory, never a path elsewhere.
    if (bind.empty() || bind == "." || bind == ".." || bind.find('/') != std::string::npos)
        return -1;
    if (options_.runtime_dir.empty() ||
        !platform::MakePrivateDirectory(options_.runtime_dir + "/Korva_FastCGI"))
        return -1;
    std::string path = SocketPath(bind);
    int fd = platform::ListenUnix(path, kUnixBacklog, &error);
    if (fd >= 0) {
        pool.listen_fd_ = fd;
        pool.socket_path_ = path;
    }
    return fd;
}

bool PoolManager::SpawnOne(AppPool& pool) {
    bool keep = false;
    int endpoint = OpenEndpoint(pool, &keep);
    int slot = endpoint >= 0 ? descriptors_.Acquire(endpoint) : 0;
    if (slot == 0) {
        if (endpoint >= 0 && !keep) platform::CloseSocket(endpoint);
        Error("Could not get ipc\n");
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
        std::lock_guard lock(pool.state_mu_);
        SetVariable(&pool.environment_, "_FCGI_SHUTDOWN_EVENT_=" + std::to_string(kChildShutdownFd));
        SetVariable(&pool.environment_, "_FCGI_MUTEX_=" + std::to_string(kChildMutexFd));
        request.env = pool.environment_;
    }
    request.directory = DirectoryOf(pool.app_path());
    request.stdin_fd = endpoint;
    request.inherit = {{proc.shutdown_fd, kChildShutdownFd}, {proc.mutex_fd, kChildMutexFd}};

    platform::SpawnResult result = spawner_.Spawn(request);
    release_endpoint();
    if (result.pid <= 0) {
        Error("Error spawning child process, error: " + std::to_string(result.error) + "\n");
        CloseProcessHandles(proc);
        return false;
    }
    proc.pid = result.pid;
    std::lock_guard lock(pool.state_mu_);
    pool.processes_.push_back(proc);
    ++pool.count_;
    return true;
}

void PoolManager::TryGrow(AppPool* pool, bool top_up_only) {
    if (!pool) return;
    std::unique_lock spawn(pool->spawn_mu_, std::try_to_lock);
    if (!spawn.owns_lock()) return;  // someone else is already at it
    Maintain(*pool);
    if (!top_up_only || pool->live() < pool->limits().start_servers) SpawnBatch(*pool);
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
    platform::SetIoTimeout(conn.fd, options_.io_timeout);
    c.fd = conn.fd;
    return c;
}

PoolConnection PoolManager::Connect(const std::string& bind_path) {
    int error = 0;
    bool busy = false;
    PoolConnection c = OpenClient(bind_path, &error, &busy);
    AppPool* pool = FindPool(bind_path);
    // Reaping walks every process of the pool; only worth it on a request
    // when a process has ended or the pool is short of its first batch.
    if (pool && (platform::AnyChildEnded() || pool->live() < pool->limits().start_servers))
        TryGrow(pool, true);
    if (!c && busy) {
        TryGrow(pool, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.busy_pause_ms));
        c = OpenClient(bind_path, &error, &busy);
    }
    if (!c || !pool) return c;

    c.pool = pool;
    int before, live;
    {
        std::lock_guard lock(pool->state_mu_);
        before = pool->open_connections_++;
        live = pool->count_;
    }
    // The connection waits in the socket's queue until a process is free:
    // more processes, rather than a pause, keep that wait short.
    if (AllBusy(before, live)) TryGrow(pool, false);
    return c;
}

void PoolManager::Release(PoolConnection& c) {
    if (c.fd >= 0) {
        platform::CloseSocket(c.fd);
        descriptors_.Release(c.slot);
    }
    if (c.pool) {
        std::lock_guard lock(c.pool->state_mu_);
        --c.pool->open_connections_;
    }
    c = PoolConnection{};
}

void PoolManager::MaintainAll() {
    std::lock_guard lock(manager_mu_);
    for (auto& p : pools_) {
        if (p->bind_path().empty()) continue;  // templates never have processes
        // Dead processes are replaced here too, so a pool left without any
        // recovers before the next request has to wait for it.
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
        for (auto& p : pools_) {
            std::lock_guard state(p->state_mu_);
            for (const PoolProcess& proc : p->processes_) AskToExit(proc);
        }
    }
    if (background_.joinable()) background_.join();

    std::vector<std::unique_ptr<AppPool>> pools;
    {
        std::lock_guard lock(manager_mu_);
        pools.swap(pools_);
    }
    for (auto& p : pools) {
        std::lock_guard spawn(p->spawn_mu_);
        std::lock_guard state(p->state_mu_);
        for (PoolProcess& proc : p->processes_) {
            char line[64 + 260];
            std::snprintf(line, sizeof line, "Killing process [%d] [%s]\n",
                          static_cast<int>(proc.pid), p->bind_path().c_str());
            Error(line);
            platform::KillAndReap(proc.pid);
            CloseProcessHandles(proc);
        }
        p->processes_.clear();
        p->count_ = 0;
        if (p->listen_fd_ >= 0) {
            platform::CloseSocket(p->listen_fd_);
            p->listen_fd_ = -1;
            unlink(p->socket_path_.c_str());
        }
    }
    spawner_.Stop();
}

}  // namespace korva::fcgi
