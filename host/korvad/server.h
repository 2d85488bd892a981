// The server: one listening socket per distinct bind_ip:bind_port of the
// sites, connections on a few I/O threads (an idle or slow connection costs a
// few KB and no thread), request hooks and modules on an elastic pool of
// worker threads, the loaded plugins, and an orderly stop. Start and Stop are
// called from the main thread; everything else runs on the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/core/host.h"
#include "host/korvad/config.h"
#include "host/korvad/file_cache.h"
#include "host/korvad/htaccess.h"
#include "host/korvad/log.h"
#include "host/korvad/tls.h"
#include "host/korvad/workers.h"

namespace korva::korvad {

struct Timeouts {
    std::chrono::milliseconds idle{15000};     // between requests on a kept-alive connection
    std::chrono::milliseconds header{30000};   // to receive a whole request header
    std::chrono::milliseconds io{30000};       // a body's first window; a read or write without progress
    // Hooks and a module may work on a request for as long as its answer
    // moves: they are given up only after this long without a byte of it.
    std::chrono::milliseconds module{120000};
    std::chrono::milliseconds request{0};      // for hooks and a module to end a request; 0: no limit
    std::chrono::milliseconds grace{5000};     // for running requests at shutdown
    // A body must keep arriving at this rate on average beyond its first
    // window, so that a client cannot trickle a large body for hours.
    uint64_t body_min_rate = 500;  // bytes per second
};

// A bound endpoint and the sites it serves (indices into Config::sites, file order).
struct ListenerSlot {
    host::Listener listener;
    std::string bind_ip;
    int port = 0;
    std::vector<std::size_t> sites;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<boost::asio::steady_timer> retry;  // pause after a failed accept
    std::unique_ptr<TlsEndpoint> tls;  // null: plain HTTP
};

// What the server ends at shutdown: a client connection, an HTTP/2 session,
// a request carried on one of its streams.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    // Asks it to end: idle ones close at once, a running request may finish
    // (`force`: cut it now). Called on any thread.
    virtual void Stop(bool force) = 0;
};

// Logs the first event of a burst at once, then at most one line per period
// with the number of events in between.
class BurstLog {
public:
    explicit BurstLog(std::chrono::seconds period) : period_(period) {}
    // Returns the line to log now, or empty.
    std::string Note(const std::string& what);

private:
    std::mutex mu_;
    std::chrono::seconds period_;
    std::chrono::steady_clock::time_point last_{};
    bool logged_ = false;
    uint64_t suppressed_ = 0;
};

class Server {
public:
    Server(Config config, Timeouts timeouts, Logger& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads and initialises the plugins, binds every listener, starts
    // accepting. False (with the reason logged) when nothing can be served.
    bool Start();
    // Stops accepting, lets running requests end within the grace time, cuts
    // the rest, then frees the plugins.
    void Stop();

    // Serves an already connected socket as if it had been accepted on
    // `slot`, and returns when that connection has ended (the fuzz target).
    void ServeAndWait(int fd, ListenerSlot& slot);
    // Until no connection, session or stream is open (false: `limit` passed).
    bool WaitForNoConnections(std::chrono::milliseconds limit);

    const Config& config() const { return config_; }
    const Timeouts& timeouts() const { return timeouts_; }
    host::Host& host() { return *host_; }
    Logger& log() { return log_; }
    WorkerPool& workers() { return *workers_; }
    SmallFileCache& file_cache() { return file_cache_; }
    HtaccessGuard& htaccess() { return htaccess_; }
    bool stopping() const { return stopping_.load(); }
    // Where request bodies and buffered responses spill to disk.
    const std::string& spool_dir() const { return spool_dir_; }
    // Request bodies' bytes on disk, all together, stay within SpoolLimit:
    // TakeSpool counts `bytes` more if they fit (false: they do not),
    // GiveSpool gives them back. SpoolHasRoom only looks.
    bool TakeSpool(uint64_t bytes);
    void GiveSpool(uint64_t bytes) { spool_held_.fetch_sub(bytes); }
    bool SpoolHasRoom(uint64_t bytes) const {
        return spool_held_.load() + bytes <= config_.settings.spool_limit_bytes;
    }
    uint64_t spool_held() const { return spool_held_.load(); }
    // One line now and then for a refusal that may come in floods.
    void LogBurst(BurstLog& burst, const std::string& what) {
        std::string line = burst.Note(what);
        if (!line.empty()) log_.Error(line);
    }
    BurstLog& spool_full_log() { return spool_full_log_; }
    BurstLog& body_timeout_log() { return body_timeout_log_; }
    std::size_t connection_limit() const { return connection_limit_; }
    // The site for a Host header on a listener: the first matching authority
    // in file order, else the listener's first site.
    const Site& SiteFor(const ListenerSlot& slot, std::string_view host_header) const;
    // The initialised module mapped to an extension, or null; `mapped` tells
    // whether [HandlerMap] names one at all.
    host::Plugin* HandlerFor(std::string_view extension, bool* mapped) const;

    // For connections, on their own I/O thread.
    void Opened(const std::shared_ptr<Stoppable>& connection);
    void Closed(Stoppable* connection);
    // Counts one more connection on `slot` (an HTTP/2 stream's request, or
    // the session that carries them): Closed and the object's end undo it.
    void Counted(ListenerSlot& slot);

private:
    void LoadPlugins();
    bool BindListeners();
    void Accept(ListenerSlot* slot);
    void Reject(boost::asio::ip::tcp::socket socket);
    boost::asio::io_context& NextContext();

    Config config_;
    Timeouts timeouts_;
    Logger& log_;
    std::unique_ptr<host::Host> host_;
    std::unique_ptr<WorkerPool> workers_;
    SmallFileCache file_cache_{16 << 20, 64 << 10};  // 16 MB of files up to 64 KB
    HtaccessGuard htaccess_{[this](const std::string& message) { log_.Error(message); }};
    std::string spool_dir_;
    std::size_t connection_limit_ = 0;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> io_threads_;
    std::atomic<std::size_t> next_context_{0};
    std::deque<ListenerSlot> slots_;  // stable addresses: blocks point at the Listener
    std::atomic<bool> stopping_{false};

    std::mutex mu_;
    std::condition_variable idle_cv_;
    std::unordered_map<Stoppable*, std::weak_ptr<Stoppable>> open_;
    std::atomic<std::size_t> open_count_{0};
    std::atomic<int> rejecting_{0};
    BurstLog refused_log_{std::chrono::seconds(10)};
    BurstLog accept_log_{std::chrono::seconds(10)};
    std::atomic<uint64_t> spool_held_{0};
    BurstLog spool_full_log_{std::chrono::seconds(10)};
    BurstLog body_timeout_log_{std::chrono::seconds(10)};
};

}  // namespace korva::korvad
