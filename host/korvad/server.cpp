#include "host/korvad/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/korvad/connection.h"
#include "host/korvad/stream.h"

namespace korva::korvad {
namespace {

constexpr std::size_t kConnectionStack = 2u << 20;  // modules run on these threads too
constexpr int kMaxRejecting = 64;

// Starts `fn` on a detached thread with our stack size; false when the
// system refuses another thread.
template <typename Fn>
bool Spawn(Fn fn) {
    auto* heap = new Fn(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            std::unique_ptr<Fn> f(static_cast<Fn*>(p));
            (*f)();
            return nullptr;
        },
        heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap;
        return false;
    }
    return true;
}

}  // namespace

Server::Server(Config config, Timeouts timeouts, Logger& log)
    : config_(std::move(config)), timeouts_(timeouts), log_(log) {
    host::HostOptions options;
    options.server_software = "Korva/1.0";
    options.log = [this](std::string_view message) { log_.Error(message); };
    host_ = std::make_unique<host::Host>(std::move(options));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool Server::Start() {
    for (const std::string& problem : config_.problems) log_.Error(problem);
    if (config_.sites.empty()) {
        log_.Error("no usable site in " + config_.root + "/Hosts: nothing to serve");
        return false;
    }
    LoadPlugins();
    if (!BindListeners()) {
        host_->FreeAll();
        return false;
    }
    for (ListenerSlot& slot : slots_) acceptors_.emplace_back([this, &slot] { AcceptLoop(&slot); });
    return true;
}

void Server::LoadPlugins() {
    const std::string plugins_dir = config_.root + "/Plugins";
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
    std::size_t bound = 0;
    for (ListenerSlot& slot : slots_) {
        const std::string where = slot.bind_ip + ":" + std::to_string(slot.port);
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(slot.bind_ip.c_str(), std::to_string(slot.port).c_str(), &hints, &found);
        if (rc != 0 || !found) {
            log_.Error("cannot listen on " + where + ": " + gai_strerror(rc));
            continue;
        }
        int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // "::" and "0.0.0.0" are separate sites, as on the original platform.
            if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            log_.Error("cannot listen on " + where + ": " + std::strerror(errno));
            if (fd >= 0) close(fd);
            freeaddrinfo(found);
            continue;
        }
        freeaddrinfo(found);
        slot.fd = fd;
        ++bound;
        log_.Error("listening on " + where);
    }
    if (bound == 0) log_.Error("no listener could be opened");
    return bound > 0;
}

void Server::AcceptLoop(ListenerSlot* slot) {
    if (slot->fd < 0) return;
    pollfd fds[2] = {{slot->fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_.load()) {
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        int fd = accept4(slot->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_.Error(std::string("accept: ") + std::strerror(errno));
                poll(nullptr, 0, 50);  // let connections end before trying again
            }
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            std::lock_guard lock(mu_);
            if (open_.size() >= static_cast<std::size_t>(config_.settings.max_conn)) {
                Reject(fd, slot);
                continue;
            }
            open_.insert(fd);
        }
        slot->listener.connections.fetch_add(1);
        if (!Spawn([this, slot, fd] { ServeConnection(*this, *slot, fd); })) {
            slot->listener.connections.fetch_sub(1);
            log_.Error("cannot start a connection thread");
            std::lock_guard lock(mu_);
            open_.erase(fd);
            Reject(fd, slot);
        }
    }
}

// Answers 503 on its own short-lived thread and closes; mu_ held.
void Server::Reject(int fd, ListenerSlot* slot) {
    if (rejecting_ >= kMaxRejecting) {
        close(fd);
        return;
    }
    ++rejecting_;
    bool started = Spawn([this, fd, slot] {
        {
            SocketStream stream(fd, [this, slot](int kind, std::size_t n) {
                if (host_->HasTrafficHooks()) host_->Traffic(&slot->listener, kind, static_cast<int32_t>(n));
            });
            stream.set_write_timeout(std::chrono::milliseconds(1000));
            std::string page = host::ErrorPage(503, "<li>Too many connections.</li>", host_->options().server_software);
            std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Content-Length: " + std::to_string(page.size()) +
                               "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + page;
            // Read the request first where it is already there, so that closing
            // does not reset the connection under the answer.
            char sink[8192];
            if (stream.WaitReadable(std::chrono::milliseconds(200), -1)) {
                ssize_t ignored = read(fd, sink, sizeof sink);
                (void)ignored;
            }
            if (stream.WriteAll(text.data(), text.size())) stream.LingeringClose();
        }
        std::lock_guard lock(mu_);
        --rejecting_;
        idle_cv_.notify_all();
    });
    if (!started) {
        --rejecting_;
        close(fd);
    }
}

void Server::Unregister(int fd) {
    std::lock_guard lock(mu_);
    open_.erase(fd);
    idle_cv_.notify_all();
}

void Server::Register(int fd) {
    std::lock_guard lock(mu_);
    open_.insert(fd);
}

void Server::Stop() {
    stopping_.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    for (std::thread& t : acceptors_) t.join();
    acceptors_.clear();
    for (ListenerSlot& slot : slots_) {
        if (slot.fd >= 0) close(slot.fd);
        slot.fd = -1;
    }
    std::unique_lock lock(mu_);
    auto all_gone = [&] { return open_.empty() && rejecting_ == 0; };
    if (!idle_cv_.wait_for(lock, timeouts_.grace, all_gone)) {
        log_.Error(std::to_string(open_.size()) + " connection(s) still busy at shutdown; cutting them");
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
        if (!idle_cv_.wait_for(lock, std::chrono::seconds(2), all_gone))
            log_.Error(std::to_string(open_.size()) + " connection(s) did not end");
    }
    lock.unlock();
    host_->FreeAll();
}

const Site& Server::SiteFor(const ListenerSlot& slot, std::string_view host_header) const {
    std::string_view name = HostName(host_header);
    for (std::size_t i : slot.sites)
        if (MatchAuthority(config_.sites[i].authority, name)) return config_.sites[i];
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
