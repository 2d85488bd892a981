/*
 * Runs the server. Start caps the connection limit by the descriptor limit, makes one
 * single-threaded io_context per I/O thread, loads the plugins, binds one acceptor per distinct
 * address and port, and posts each acceptor's first accept. Each accepted socket goes to the next
 * context in turn. Beyond the limit the client gets a 503 through a Rejection, or is simply closed
 * on a TLS port. Connections enter and leave open_ under mu_ through Opened and Closed, and
 * idle_cv_ wakes ServeAndWait, WaitForNoConnections and Stop. Stop closes the acceptors, asks
 * connections to end, cuts them after the grace time, then joins the threads, stops the workers
 * and frees the plugins.
 */
#include "host/korvad/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <cstring>

#include "host/korvad/connection.h"
#include "host/korvad/readiness_poller.h"
#include "host/korvad/static_files.h"
#include "platform/instance.h"
#include "platform/paths.h"

namespace korva::korvad {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reject lets at most this many Rejections be in flight at once. A socket beyond that is dropped
// unanswered.
constexpr int kMaxRejecting = 64;
// HTTP/2 is offered to TLS clients that ask for it (ALPN).
constexpr bool kOfferH2 = true;
// Descriptors kept for what is not a connection: listeners, logs, modules'
// files and sockets to their applications, spool files.
constexpr std::size_t kReservedDescriptors = 128;

// Answers 503 to a connection beyond the limit and closes it, on its own
// little state: the request is read for a moment first, so that closing does
// not reset the connection under the answer.
struct Rejection : std::enable_shared_from_this<Rejection> {
    // Reject has already counted this Rejection in `counter`. The destructor gives the count back
    // once the last handler holding `self` has run.
    Rejection(tcp::socket s, std::string text, std::atomic<int>& counter)
        : socket(std::move(s)), timer(socket.get_executor()), answer(std::move(text)), rejecting(counter) {}
    ~Rejection() { rejecting.fetch_sub(1); }

    // Reads and discards up to 8192 bytes of the request. If nothing arrives within 200 ms, the
    // timer cancels the read. Either way the read handler goes on to Answer.
    void Start() {
        timer.expires_after(std::chrono::milliseconds(200));
        timer.async_wait([self = shared_from_this()](boost::system::error_code) {
            boost::system::error_code ignored;
            self->socket.cancel(ignored);
        });
        socket.async_read_some(asio::buffer(sink), [self = shared_from_this()](boost::system::error_code, std::size_t) {
            self->timer.cancel();
            self->Answer();
        });
    }

    // After the write, only the sending side is shut down, so the client can still read the whole
    // answer. The one-second timer closes the socket if the write has not finished by then.
    void Answer() {
        timer.expires_after(std::chrono::seconds(1));
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // A cancelled wait means the write handler already ran. Only a real expiry closes the
            // socket here.
            if (ec) return;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
        asio::async_write(socket, asio::buffer(answer), [self = shared_from_this()](boost::system::error_code, std::size_t) {
            boost::system::error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_send, ignored);
            self->timer.cancel();
        });
    }

    tcp::socket socket;
    asio::steady_timer timer;
    std::string answer;
    std::atomic<int>& rejecting;
    char sink[8192];
};

}  // namespace

// The first call returns the line at once, and so does any call made at least period_ after the
// last line returned. Calls in between return empty and are counted. For example, with a 10 s
// period and events at 0, 3, 7 and 12 s, the line is returned at 0 and at 12 s. The second one
// ends with "(2 more since the last such line)".
std::string BurstLog::Note(const std::string& what) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < period_) {
        ++suppressed_;
        return {};
    }
    std::string line = what;
    if (suppressed_ > 0) line += " (" + std::to_string(suppressed_) + " more since the last such line)";
    suppressed_ = 0;
    logged_ = true;
    last_ = now;
    return line;
}

// The test is written as `held > limit - bytes`, after `bytes > limit`, so the subtraction never
// wraps. For example, with limit 100, held 60 and bytes 50, the test 60 > 50 refuses. A failed
// compare_exchange_weak reloads `held` and the test runs again.
bool Server::TakeSpool(uint64_t bytes) {
    const uint64_t limit = config_.settings.spool_limit_bytes;
    uint64_t held = spool_held_.load();
    do {
        if (bytes > limit || held > limit - bytes) return false;
    } while (!spool_held_.compare_exchange_weak(held, held + bytes));
    return true;
}

Server::Server(Config config, Timeouts timeouts, Logger& log)
    : config_(std::move(config)), timeouts_(timeouts), log_(log) {
    host::HostOptions options;
    options.server_software = "Korva/1.0";
    // Messages from the plugin host go to the server log as errors.
    options.log = [this](std::string_view message) { log_.Error(message); };
    host_ = std::make_unique<host::Host>(std::move(options));
    workers_ = std::make_unique<WorkerPool>(static_cast<std::size_t>(config_.settings.max_workers),
                                            std::chrono::seconds(30));
}

Server::~Server() {
    workers_->Stop(std::chrono::hours(24));
}

bool Server::Start() {
    for (const std::string& problem : config_.problems) log_.Error(problem);
    if (config_.sites.empty()) {
        log_.Error("no usable site in " + config_.root + "/Hosts: nothing to serve");
        return false;
    }
    // Each connection may hold a socket, a spooled body and a spooled
    // response at once; beyond what the descriptors allow a client would
    // hang unanswered, so the limit is the smaller of the two.
    const std::size_t descriptors = platform::RaiseDescriptorLimit();
    // With 1024 descriptors this gives (1024 − 128) / 2 = 448 connections. With 130 or fewer, the
    // limit is 1.
    const std::size_t by_descriptors =
        descriptors > kReservedDescriptors + 2 ? (descriptors - kReservedDescriptors) / 2 : 1;
    connection_limit_ = std::min<std::size_t>(static_cast<std::size_t>(config_.settings.max_conn), by_descriptors);
    if (connection_limit_ < static_cast<std::size_t>(config_.settings.max_conn))
        log_.Error("at most " + std::to_string(connection_limit_) + " connections (MaxConn " +
                   std::to_string(config_.settings.max_conn) + ", " + std::to_string(descriptors) +
                   " open files allowed)");

    spool_dir_ = config_.root + "/Temp";
    if (!platform::MakePrivateDirectory(spool_dir_)) {
        log_.Error("cannot create " + spool_dir_ + ": " + std::strerror(errno) +
                   "; large request bodies and responses stay in memory");
        // An empty spool_dir_ is what tells the rest of the server there is no spool directory.
        spool_dir_.clear();
    }

    // hardware_concurrency may return 0, so at least one I/O thread is made. IoThreads overrides
    // the count when it is positive.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t io_threads = config_.settings.io_threads > 0 ? static_cast<std::size_t>(config_.settings.io_threads)
                                                                   : cores;
    // A concurrency hint of 1 matches the one thread that will run each context.
    for (std::size_t i = 0; i < io_threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));

    LoadPlugins();
    if (!BindListeners()) {
        // Plugins were loaded before binding, so they are freed again when nothing could be bound.
        host_->FreeAll();
        return false;
    }
    for (auto& context : contexts_) {
        // The work guard keeps run() from returning while the context has nothing to do. Only
        // context->stop() in Stop ends the thread.
        io_threads_.emplace_back([c = context.get()] {
            auto guard = asio::make_work_guard(*c);
            // Without it modules wait on workers instead: slower, not wrong.
            ReadinessPoller poller(*c);
            c->run();
        });
    }
    for (ListenerSlot& slot : slots_)
        if (slot.acceptor) asio::post(slot.acceptor->get_executor(), [this, s = &slot] { Accept(s); });
    return true;
}

void Server::LoadPlugins() {
    const std::string plugins_dir = config_.root + "/Plugins";
    // A plugin that fails to load or initialise is logged and skipped. The server still starts
    // without it.
    for (const PluginEntry& entry : config_.plugins) {
        std::string error;
        host::Plugin* plugin = host_->Load(entry.name, entry.path, &error);
        if (!plugin) {
            log_.Error("plugin " + entry.name + ": cannot load " + entry.path + ": " + error);
            continue;
        }
        if (!host_->Init(plugin, plugins_dir)) {
            log_.Error("plugin " + entry.name + ": Korva_InitPlugin failed; the plugin is not used");
            continue;
        }
        std::string name, version;
        plugin->GetInfo(&name, &version, nullptr, nullptr);
        log_.Error("plugin " + entry.name + " loaded from " + entry.path + " (version " + version + ")");
    }
}

// Sites are grouped by the exact bind_ip string and port. Each slot keeps its sites' indices in
// file order, which SiteFor's fallback depends on.
bool Server::BindListeners() {
    for (std::size_t i = 0; i < config_.sites.size(); ++i) {
        const Site& site = config_.sites[i];
        ListenerSlot* slot = nullptr;
        for (ListenerSlot& s : slots_)
            if (s.bind_ip == site.bind_ip && s.port == site.bind_port) slot = &s;
        if (!slot) {
            slot = &slots_.emplace_back();
            slot->bind_ip = site.bind_ip;
            slot->port = site.bind_port;
            slot->listener.address = site.bind_ip;
            slot->listener.port = std::to_string(site.bind_port);
        }
        slot->sites.push_back(i);
    }
    std::size_t bound = 0, next = 0;
    for (ListenerSlot& slot : slots_) {
        const std::string where = slot.bind_ip + ":" + std::to_string(slot.port);
        std::size_t secure = 0;
        for (std::size_t i : slot.sites) secure += config_.sites[i].use_ssl ? 1 : 0;
        if (secure > 0 && secure < slot.sites.size()) {
            // A port speaks TLS or it does not: a plain site there would be
            // served to TLS clients as garbage, or a TLS one in the clear.
            std::string names;
            for (std::size_t i : slot.sites)
                names += (names.empty() ? "" : ", ") + config_.sites[i].name + (config_.sites[i].use_ssl ? " (TLS)" : " (plain)");
            log_.Error("cannot listen on " + where + ": its sites mix TLS and plain HTTP (" + names +
                       "); none of them is served");
            // A slot with its sites cleared, or any slot skipped by `continue`, keeps a null
            // acceptor. Start, Accept and Stop all skip such slots.
            slot.sites.clear();
            continue;
        }
        if (secure > 0) {
            std::vector<std::string> errors;
            std::vector<std::size_t> served;
            slot.tls = TlsEndpoint::Make(config_, slot.sites, kOfferH2, &errors, &served);
            for (const std::string& e : errors) log_.Error(e);
            // Only the sites that TlsEndpoint::Make reports as served stay on the slot.
            slot.sites = std::move(served);
            if (!slot.tls) {
                log_.Error("cannot listen on " + where + ": no site there has a usable certificate");
                continue;
            }
        }
        boost::system::error_code ec;
        // Only a numeric address is accepted here. Host names are not resolved.
        auto address = asio::ip::make_address(slot.bind_ip, ec);
        if (ec) {
            log_.Error("cannot listen on " + where + ": not an IP address");
            continue;
        }
        // Acceptors are spread over the I/O threads; each hands its sockets round.
        auto& context = *contexts_[next++ % contexts_.size()];
        auto acceptor = std::make_unique<tcp::acceptor>(context);
        tcp::endpoint endpoint(address, static_cast<unsigned short>(slot.port));
        // Each step runs only if the previous ones succeeded. The first failure ends up in the
        // single error message.
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        // "::" and "0.0.0.0" are separate sites, as on the original platform.
        if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            log_.Error("cannot listen on " + where + ": " + ec.message());
            continue;
        }
        slot.acceptor = std::move(acceptor);
        // The retry timer belongs to the acceptor's context, so retried accepts stay on the same
        // thread.
        slot.retry = std::make_unique<asio::steady_timer>(context);
        ++bound;
        log_.Error("listening on " + where + (slot.tls ? " (TLS)" : ""));
    }
    if (bound == 0) log_.Error("no listener could be opened");
    return bound > 0;
}

asio::io_context& Server::NextContext() {
    // Relaxed ordering is enough because only the spreading of connections over contexts depends
    // on the counter. Wrapping around is harmless under the modulo.
    return *contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Server::Accept(ListenerSlot* slot) {
    if (stopping_.load() || !slot->acceptor) return;
    // The new socket is created on NextContext, not on the acceptor's context, so connections
    // spread over all I/O threads.
    slot->acceptor->async_accept(NextContext(), [this, slot](boost::system::error_code ec, tcp::socket socket) {
        if (stopping_.load()) return;
        // Stop closes the acceptors, which completes the pending accept with operation_aborted.
        // The accept is then not re-armed.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or memory: the pending connection stays in
            // the backlog; try again when some have ended.
            std::string line = accept_log_.Note("accept: " + ec.message());
            if (!line.empty()) log_.Error(line);
            slot->retry->expires_after(std::chrono::milliseconds(50));
            slot->retry->async_wait([this, slot](boost::system::error_code) { Accept(slot); });
            return;
        }
        // The limit is checked against open_count_, which also counts HTTP/2 sessions and streams
        // through Counted. A socket refused on a TLS port is closed when it goes out of scope at
        // the end of this handler.
        if (open_count_.load() >= connection_limit_ && slot->tls) {
            // No plain-text answer on a TLS port: the client is just closed.
            std::string line = refused_log_.Note("connection limit of " + std::to_string(connection_limit_) +
                                                 " reached: new connections are closed");
            if (!line.empty()) log_.Error(line);
        } else if (open_count_.load() >= connection_limit_) {
            std::string line = refused_log_.Note("connection limit of " + std::to_string(connection_limit_) +
                                                 " reached: new connections get 503");
            if (!line.empty()) log_.Error(line);
            Reject(std::move(socket));
        } else {
            // The connection is counted before it starts. Closed takes the count back when it
            // erases the connection from open_.
            open_count_.fetch_add(1);
            slot->listener.connections.fetch_add(1);
            auto executor = socket.get_executor();
            // StartConnection runs on the socket's own context, the thread that will serve this
            // connection.
            asio::post(executor, [this, slot, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
                StartConnection(*this, *slot, std::move(*s));
            });
        }
        // The accept is re-armed after every outcome except a stop or a failed accept. A failed
        // accept re-arms through the retry timer instead.
        Accept(slot);
    });
}

void Server::Reject(tcp::socket socket) {
    // fetch_add reserves a place first. If 64 were already taken, the reservation is undone and
    // the socket closes when it goes out of scope.
    if (rejecting_.fetch_add(1) >= kMaxRejecting) {
        rejecting_.fetch_sub(1);
        return;  // closes: beyond this a flood is not worth answering
    }
    std::string page = host::ErrorPage(503, "<li>Too many connections.</li>", host_->options().server_software);
    std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: " + std::to_string(page.size()) +
                       "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + page;
    auto executor = socket.get_executor();
    auto rejection = std::make_shared<Rejection>(std::move(socket), std::move(text), rejecting_);
    asio::post(executor, [rejection] { rejection->Start(); });
}

void Server::Counted(ListenerSlot& slot) {
    open_count_.fetch_add(1);
    slot.listener.connections.fetch_add(1);
}

void Server::Opened(const std::shared_ptr<Stoppable>& connection) {
    std::lock_guard lock(mu_);
    // open_ holds weak pointers, so the server never keeps a connection alive. Stop locks each one
    // before stopping it.
    open_.emplace(connection.get(), connection);
}

void Server::Closed(Stoppable* connection) {
    std::lock_guard lock(mu_);
    // The count drops only when the entry existed, so a repeated Closed for the same pointer does
    // not count twice.
    if (open_.erase(connection) > 0) open_count_.fetch_sub(1);
    idle_cv_.notify_all();
}

// Blocks the calling thread. It posts StartConnection to an I/O thread and waits for it, so it
// must not run on one of the I/O threads. If the fd cannot be adopted, it is closed and nothing is
// counted.
void Server::ServeAndWait(int fd, ListenerSlot& slot) {
    auto& context = NextContext();
    boost::system::error_code ec;
    tcp::socket socket(context);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    open_count_.fetch_add(1);
    slot.listener.connections.fetch_add(1);
    std::promise<Stoppable*> started;
    std::future<Stoppable*> started_future = started.get_future();
    // Capturing `started` by reference holds because this function waits on the future before
    // `started` goes out of scope.
    asio::post(context, [this, &slot, &started, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
        started.set_value(StartConnection(*this, slot, std::move(*s)).get());
    });
    Stoppable* connection = started_future.get();
    std::unique_lock lock(mu_);
    // Returns at once if the connection has already been erased from open_ by the time the lock is
    // taken.
    idle_cv_.wait(lock, [&] { return open_.count(connection) == 0; });
}

bool Server::WaitForNoConnections(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, limit, [&] { return open_.empty(); });
}

void Server::Stop() {
    // stopping_ is set first, so accept handlers still completing return without accepting again.
    // Closing each acceptor is posted to its own thread.
    stopping_.store(true);
    for (ListenerSlot& slot : slots_) {
        if (!slot.acceptor) continue;
        asio::post(slot.acceptor->get_executor(), [&slot] {
            boost::system::error_code ignored;
            slot.acceptor->close(ignored);
            slot.retry->cancel();
        });
    }
    // Live connections are gathered under mu_, but their Stop is called after the lock is
    // released, because Closed needs mu_.
    auto stop_all = [this](bool force) {
        std::vector<std::shared_ptr<Stoppable>> live;
        {
            std::lock_guard lock(mu_);
            for (auto& [raw, weak] : open_)
                if (auto c = weak.lock()) live.push_back(std::move(c));
        }
        for (auto& c : live) c->Stop(force);
    };
    stop_all(false);
    std::unique_lock lock(mu_);
    if (!idle_cv_.wait_for(lock, timeouts_.grace, [&] { return open_.empty(); })) {
        log_.Error(std::to_string(open_.size()) + " connection(s) still busy at shutdown; cutting them");
        // stop_all takes mu_ itself, and std::mutex is not recursive, so the lock is released
        // around it.
        lock.unlock();
        stop_all(true);
        lock.lock();
        if (!idle_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return open_.empty(); }))
            log_.Error(std::to_string(open_.size()) + " connection(s) did not end");
    }
    lock.unlock();
    // The work guards keep run() going, so stopping every context is what lets the joins return.
    for (auto& context : contexts_) context->stop();
    for (std::thread& t : io_threads_) t.join();
    io_threads_.clear();
    // Modules still at work on abandoned requests get a moment; then the
    // modules are freed, which ends their own threads.
    workers_->Stop(std::chrono::seconds(2));
    host_->FreeAll();
}

const Site& Server::SiteFor(const ListenerSlot& slot, std::string_view host_header) const {
    for (std::size_t i : slot.sites)
        if (AuthorityAnswers(config_.sites[i].authority, host_header)) return config_.sites[i];
    // Like other servers, a request for no known name goes to the endpoint's first site.
    return config_.sites[slot.sites.front()];
}

host::Plugin* Server::HandlerFor(std::string_view extension, bool* mapped) const {
    const std::string* name = config_.HandlerFor(extension);
    *mapped = name != nullptr;
    if (!name) return nullptr;
    host::Plugin* plugin = host_->Find(*name);
    return plugin && plugin->initialised() ? plugin : nullptr;
}

}  // namespace korva::korvad
