// The server: one listening socket per distinct bind_ip:bind_port of the
// sites, a thread per accepted connection, the loaded plugins, and an orderly
// stop. Start and Stop are called from the main thread; everything else runs
// on the server's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/core/host.h"
#include "host/korvad/config.h"
#include "host/korvad/log.h"

namespace korva::korvad {

struct Timeouts {
    std::chrono::milliseconds idle{15000};     // between requests on a kept-alive connection
    std::chrono::milliseconds header{30000};   // to receive a whole request header
    std::chrono::milliseconds io{30000};       // without progress while reading a body or writing
    std::chrono::milliseconds request{120000}; // for a module to end a request
    std::chrono::milliseconds grace{5000};     // for running requests at shutdown
};

// A bound endpoint and the sites it serves (indices into Config::sites, file order).
struct ListenerSlot {
    host::Listener listener;
    std::string bind_ip;
    int port = 0;
    int fd = -1;
    std::vector<std::size_t> sites;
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

    // For connections.
    const Config& config() const { return config_; }
    const Timeouts& timeouts() const { return timeouts_; }
    host::Host& host() { return *host_; }
    Logger& log() { return log_; }
    int wake_fd() const { return wake_fd_; }
    bool stopping() const { return stopping_.load(); }
    // The site for a Host header on a listener: the first matching authority
    // in file order, else the listener's first site.
    const Site& SiteFor(const ListenerSlot& slot, std::string_view host_header) const;
    // The initialised module mapped to an extension, or null; `mapped` tells
    // whether [HandlerMap] names one at all.
    host::Plugin* HandlerFor(std::string_view extension, bool* mapped) const;

    void Register(int fd);
    void Unregister(int fd);

private:
    void LoadPlugins();
    bool BindListeners();
    void AcceptLoop(ListenerSlot* slot);
    void Reject(int fd, ListenerSlot* slot);

    Config config_;
    Timeouts timeouts_;
    Logger& log_;
    std::unique_ptr<host::Host> host_;
    std::deque<ListenerSlot> slots_;  // stable addresses: blocks point at the Listener
    std::vector<std::thread> acceptors_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};

    std::mutex mu_;
    std::condition_variable idle_cv_;
    std::set<int> open_;     // sockets of live connections
    int rejecting_ = 0;      // threads answering 503
};

}  // namespace korva::korvad
