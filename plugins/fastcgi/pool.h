// The process pools: one per application and selector, plus one per script
// for template selectors. Pools start their processes ahead of demand, grow
// in batches when every process is serving, are topped up when processes
// died, and retire surplus processes after their Timeout. A background pass
// every 10 seconds reaps and retires.
//
// Threads: the initialisation thread (configured pools), request threads
// (Select, Connect, Release) and the background thread. Lock order: manager
// lock, then a pool's spawn mutex (only ever tried), then its state mutex.
#pragma once

#include <sys/types.h>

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

    std::mutex spawn_mu_;  // held by the one thread that maintains or grows the pool

    mutable std::mutex state_mu_;
    std::vector<PoolProcess> processes_;  // in start order
    int count_ = 0;                        // live processes as last counted
    int open_connections_ = 0;
    int listen_fd_ = -1;  // the Unix socket every process of the pool accepts on
    std::string socket_path_;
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
    // scripts that exist. Nothing when no pool serves the script.
    std::optional<std::string> Select(std::string_view script_name,
                                      const std::function<bool(const std::string&)>&
                                          script_file_exists);

    // Connects a request to the processes behind `bind_path`, topping the pool
    // up and growing it when every process is busy.
    PoolConnection Connect(const std::string& bind_path);
    void Release(PoolConnection& connection);

    // One background pass now: every pool is reaped, retired and topped up.
    void MaintainAll();

    // Stops the background thread, asks every process to exit, then kills and
    // reports each one still known ("Killing process [pid] [BindPath]").
    void Shutdown();

    AppPool* FindPool(std::string_view bind_path);
    std::vector<AppPool*> pools();
    DescriptorTable& descriptors() { return descriptors_; }
    std::string SocketPath(std::string_view bind_path) const;

private:
    void Maintain(AppPool& pool);  // spawn mutex held
    void SpawnBatch(AppPool& pool);  // spawn mutex held
    bool SpawnOne(AppPool& pool);
    int OpenEndpoint(AppPool& pool, bool* keep);
    // Maintenance and growth (or top-up only) when the spawn mutex is free.
    void TryGrow(AppPool* pool, bool top_up_only);
    PoolConnection OpenClient(const std::string& bind_path, int* error, bool* busy);
    void Run();
    void Error(std::string_view text);

    PoolOptions options_;
    platform::Spawner spawner_;
    DescriptorTable descriptors_;

    std::mutex manager_mu_;
    std::vector<std::unique_ptr<AppPool>> pools_;

    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread background_;
    bool shut_down_ = false;
};

}  // namespace korva::fcgi
