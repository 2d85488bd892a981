// The process pools: one per application and selector, plus one per script
// for template selectors. Pools start their processes ahead of demand, grow
// in batches when every process is serving, are topped up when processes
// died, and retire surplus processes after their Timeout. A background pass
// every 10 seconds reaps and retires.
//
// Pools that name the same socket share its processes (ProcessGroup). A
// socket whose processes all ended is closed, so that requests fail at once
// instead of queueing; starts that keep failing back off up to a minute.
//
// Threads: the initialisation thread (configured pools), request threads
// (Select, Connect, Watch, Release) and the background thread. Lock order:
// manager lock, then a group's spawn mutex (only ever tried), then its state
// mutex, then a pool's environment mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "plugins/fastcgi/config.h"
#include "plugins/fastcgi/descriptor_table.h"

namespace korva::fcgi {

// A script name cut for pool selection: at the first '/' (else '\') after its
// last '.', so "/index.php/extra" is selected as "/index.php".
struct ScriptKey {
    std::string name;       // the cut name
    std::string extension;  // from the last '.' on, or empty
    std::string digest;     // MD5 of the cut name, 32 lower-case hex digits
};
ScriptKey MakeScriptKey(std::string_view script_name);

struct PoolProcess {
    pid_t pid = -1;
    int shutdown_fd = -1;  // the process's shutdown event (an eventfd)
    int mutex_fd = -1;     // its mutex (an eventfd holding 1)
    int64_t stamp = 0;     // surplus stamp in seconds, 0 = not stamped
    int64_t started = 0;   // when it was started, in seconds
    bool retiring = false; // asked to exit as surplus
};

// The processes behind one socket: every pool that names the same socket
// (".php,.php5", or two applications on one BindPath) shares one listening
// socket and one set of processes, so that growth, top-up and retirement
// count them together. Guarded as the pool's state was: spawn_mu by the one
// thread that maintains or grows, state_mu for the fields.
struct ProcessGroup {
    std::string key;  // the socket name, or ":<port>" for a TCP port
    bool unix_socket = false;

    std::mutex spawn_mu;
    mutable std::mutex state_mu;
    std::vector<PoolProcess> processes;  // in start order
    int count = 0;                        // live processes as last counted
    int open_connections = 0;
    int listen_fd = -1;  // the Unix socket every process accepts on; closed while none runs
    std::string socket_path;
    ino_t socket_inode = 0;
    // Start failures in a row, and no start before retry_at (seconds).
    int failures = 0;
    int64_t retry_at = 0;
};

class AppPool {
public:
    AppPool(std::string selector, std::string bind_path, std::string app_path, std::string args,
            std::vector<std::string> environment, PoolLimits limits);

    const std::string& selector() const { return selector_; }
    const std::string& bind_path() const { return bind_path_; }
    const std::string& app_path() const { return app_path_; }
    const std::string& args() const { return args_; }
    const PoolLimits& limits() const { return limits_; }

    // Of the processes on this pool's socket, whichever pool started them.
    int live() const;
    int open_connections() const;
    std::vector<pid_t> pids() const;
    std::vector<std::string> environment() const;

private:
    friend class PoolManager;

    const std::string selector_;
    const std::string bind_path_;
    const std::string app_path_;
    const std::string args_;
    const PoolLimits limits_;
    ProcessGroup* group_ = nullptr;  // none for a template

    mutable std::mutex env_mu_;
    std::vector<std::string> environment_;  // NAME=VALUE block
};

// A connection to a pool's processes for one request.
struct PoolConnection {
    int fd = -1;
    int slot = 0;
    AppPool* pool = nullptr;  // the pool it counts against, if any
    explicit operator bool() const { return fd >= 0; }
};

struct PoolOptions {
    std::string runtime_dir;   // holds Korva_FastCGI/<BindPath> sockets
    int io_timeout = 300;      // seconds without progress on a connection
    int busy_pause_ms = 1000;  // pause before the one retry of a busy connect
    int maintenance_period_ms = 10000;
    int impersonate = 1;       // the "Impersonate" key: per-script pools get the variable
    // Whom the processes run as (-1: as the server); the socket directory is
    // theirs too. A non-empty refusal stops every start with that message.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string refuse_start;
    std::function<int64_t()> now;                      // seconds; default: steady clock
    std::function<void(std::string_view)> error_out;   // default: standard error
    std::function<void()> on_pass;                     // extra work of each background pass
};

class PoolManager {
public:
    explicit PoolManager(PoolOptions options);
    ~PoolManager();  // Shutdown() if not done yet
    PoolManager(const PoolManager&) = delete;
    PoolManager& operator=(const PoolManager&) = delete;

    // Starts the background thread; its first pass runs at once.
    void StartBackground();

    // Appends a configured pool with `base_environment` (the server's) plus
    // the configured items; a pool with a BindPath starts its first batch.
    AppPool* AddPool(const PoolConfig& config, std::vector<std::string> base_environment);

    // The BindPath of the pool serving `script_name`, creating a per-script
    // pool from a matching template. `script_file_exists` is asked for the cut
    // name before a per-script pool is made: processes are started only for
    // scripts that exist. Nothing when no pool serves the script, and then
    // *script_missing tells whether a template would have served it. Given
    // `would_start`, a per-script pool is not made: nothing is returned and
    // *would_start is set instead.
    std::optional<std::string> Select(std::string_view script_name,
                                      const std::function<bool(const std::string&)>&
                                          script_file_exists,
                                      bool* script_missing = nullptr, bool* would_start = nullptr);

    // Connects a request to the processes behind `bind_path`, topping the pool
    // up and growing it when every process is busy.
    PoolConnection Connect(const std::string& bind_path);
    // Connect for a thread that must not wait: nothing (and nothing done)
    // when connecting would start or reap processes, pause, look up a name,
    // or fail; Connect then does it all.
    std::optional<PoolConnection> TryConnect(const std::string& bind_path);
    void Release(PoolConnection& connection);

    // One background pass now: every pool is reaped, retired and topped up.
    void MaintainAll();

    // Stops the background thread, asks every process to exit, then kills and
    // reports each one still known ("Killing process [pid] [BindPath]").
    void Shutdown();

    AppPool* FindPool(std::string_view bind_path);
    // The pool that grows the socket behind `bind_path`: the first that named it.
    AppPool* GroupLeader(std::string_view bind_path);
    std::vector<AppPool*> pools();
    DescriptorTable& descriptors() { return descriptors_; }
    std::string SocketPath(std::string_view bind_path) const;

    // While a request waits for its answer: notices processes that ended, so
    // that a socket left without any is closed and its waiting connections
    // fail at once instead of at the I/O time-out.
    void Watch(const PoolConnection& connection);

private:
    void Maintain(AppPool& leader);    // the group's spawn mutex held
    void SpawnBatch(AppPool& pool);    // the group's spawn mutex held
    bool SpawnOne(AppPool& pool);
    int OpenEndpoint(AppPool& pool, bool* keep);
    void StartFailed(ProcessGroup& group, const std::string& bind_path);  // state_mu held
    // Maintenance and growth (or top-up only) when the spawn mutex is free,
    // or once it is with `wait`.
    void TryGrow(AppPool* leader, bool top_up_only, bool wait = false);
    PoolConnection OpenClient(const std::string& bind_path, int* error, bool* busy);
    ProcessGroup* GroupFor(const std::string& bind_path);  // manager lock held
    void Run();
    void Error(std::string_view text);
    // AnyChildEnded, asked at most once per kChildLookMs by all requests
    // (or all watches) together: the look walks every thread of the server
    // in the kernel, and an ended process is still noticed within that time.
    bool ChildEndedLately(std::atomic<int64_t>& last_look_ms);

    PoolOptions options_;
    platform::Spawner spawner_;
    DescriptorTable descriptors_;

    std::mutex manager_mu_;
    std::vector<std::unique_ptr<AppPool>> pools_;
    std::vector<std::unique_ptr<ProcessGroup>> groups_;

    std::atomic<int64_t> connect_look_ms_{0};
    std::atomic<int64_t> watch_look_ms_{0};
    std::atomic<int64_t> try_look_ms_{0};

    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread background_;
    bool shut_down_ = false;
};

}  // namespace korva::fcgi
