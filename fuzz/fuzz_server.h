// The korvad server a front-door fuzz target drives: started once on its
// scratch root with short time-outs, and a listener slot of its own that is
// never bound (connections are handed to the server directly).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "host/korvad/config.h"
#include "host/korvad/log.h"
#include "host/korvad/server.h"

namespace korva::fuzz {

// Null when the server does not start.
inline korvad::Server* StartServer(const std::string& root) {
    static korvad::Logger log;
    korvad::Timeouts timeouts;
    timeouts.idle = timeouts.header = timeouts.io = std::chrono::milliseconds(1000);
    timeouts.request = std::chrono::milliseconds(2000);
    timeouts.grace = std::chrono::milliseconds(100);
    auto* server = new korvad::Server(korvad::Config::Load(root), timeouts, log);
    // Loads the modules and binds the site's own listener, which stays idle.
    // Modules initialise in the Plugins directory; libFuzzer's corpus paths
    // are relative to where it was started.
    const std::filesystem::path cwd = std::filesystem::current_path();
    const bool started = server->Start();
    std::filesystem::current_path(cwd);
    if (!started) return nullptr;
    // libFuzzer's time-out alarm must not interrupt the calls of this thread
    // (korvad blocks signals in all its threads); the server's accepting
    // thread, started above with the signal open, takes it instead.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    return server;
}

inline korvad::ListenerSlot* UnboundSlot() {
    auto* slot = new korvad::ListenerSlot;
    slot->bind_ip = "127.0.0.1";
    slot->listener.address = "127.0.0.1";
    slot->listener.port = "0";
    return slot;
}

}  // namespace korva::fuzz
