// korvad: the Korva server process. Serves the sites of its server root (the
// directory that holds it) in the foreground until SIGTERM or SIGINT.
//
//   korvad [--root DIR] [--idle-timeout S] [--header-timeout S] [--io-timeout S]
//          [--request-timeout S] [--grace S]
//
// --request-timeout is the most a request may take in all, as ModuleTotalTimeout
// in Korva.ini's [Settings] (which it overrides); ModuleTimeout bounds a module's
// silence.
//   korvad /install | /remove      register or unregister the service "Korva"
//   korvad --service NAME           run as that service (korva-sc start does this)
//
// Traffic hooks: kind 5 ("up") counts bytes received from clients, kind 6
// ("down") bytes sent to them, as a client's upload and download.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/korvad/config.h"
#include "host/korvad/log.h"
#include "host/korvad/server.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/service.h"

namespace {

using namespace korva;
namespace service = platform::service;

constexpr const char* kServiceName = "Korva";

std::string ExecutablePath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path;
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: korvad [--root DIR] [--idle-timeout S] [--header-timeout S] [--io-timeout S]\n"
                 "              [--request-timeout S] [--grace S]\n"
                 "       korvad /install | /remove\n");
    return 2;
}

bool Seconds(const char* text, std::chrono::milliseconds* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (!end || *end != '\0' || v <= 0 || v > 86400) return false;
    *out = std::chrono::milliseconds(static_cast<long long>(v * 1000));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string service_name;
    korvad::Timeouts timeouts;
    bool total_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "/install" || arg == "/remove") {
            std::string error;
            bool ok = arg == "/install" ? service::Install(kServiceName, ExecutablePath(), &error)
                                        : service::Remove(kServiceName, &error);
            if (!ok) {
                std::fprintf(stderr, "korvad %s: %s\n", arg.c_str(), error.c_str());
                return 1;
            }
            std::printf("service %s %s\n", kServiceName, arg == "/install" ? "installed" : "removed");
            return 0;
        }
        const char* v = nullptr;
        if (arg == "--root" && (v = value())) {
            root = v;
        } else if (arg == "--service" && (v = value())) {
            service_name = v;
        } else if (arg == "--idle-timeout" && (v = value()) && Seconds(v, &timeouts.idle)) {
        } else if (arg == "--header-timeout" && (v = value()) && Seconds(v, &timeouts.header)) {
        } else if (arg == "--io-timeout" && (v = value()) && Seconds(v, &timeouts.io)) {
        } else if (arg == "--request-timeout" && (v = value()) && Seconds(v, &timeouts.request)) {
            total_given = true;
        } else if (arg == "--grace" && (v = value()) && Seconds(v, &timeouts.grace)) {
        } else {
            return Usage();
        }
    }
    if (root.empty()) root = DirectoryOf(ExecutablePath());
    char resolved[PATH_MAX];
    if (!realpath(root.c_str(), resolved)) {
        std::fprintf(stderr, "korvad: server root %s: %s\n", root.c_str(), std::strerror(errno));
        return 1;
    }
    root = resolved;
    // Modules that look for their files beside the server program (ISAPI.ini,
    // the registry file, the ASP.NET bridge) find this root instead when it
    // was given with --root.
    setenv("KORVA_ROOT", root.c_str(), 0);

    // Signals are taken by the main thread alone; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    static korvad::Logger log;  // outlives every thread: the process ends with _exit
    korvad::Config config = korvad::Config::Load(root);
    timeouts.module = std::chrono::seconds(config.settings.module_timeout);
    if (!total_given) timeouts.request = std::chrono::seconds(config.settings.module_total_timeout);
    // One server per root: a second one started by mistake would take over the
    // first one's module sockets and status record. It must leave before it
    // touches anything of the running server.
    static platform::InstanceLock instance;
    platform::MakePrivateDirectory(root + "/Logs");
    int holder = 0;
    std::string lock_error;
    if (!instance.Acquire(root + "/Logs/korvad.pid", &holder, &lock_error)) {
        std::string why = lock_error.empty()
                              ? "another korvad" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                                    " is already serving " + root + "; this one does not start"
                              : "cannot lock " + lock_error;
        std::fprintf(stderr, "korvad: %s\n", why.c_str());
        log.Open(root + "/Logs", false);
        log.Error(why);
        // The service record stays as the running server keeps it.
        std::fflush(nullptr);
        _exit(1);
    }
    log.Open(root + "/Logs", config.settings.write_access_log);
    log.Error("korvad starting in " + root);

    auto* server = new korvad::Server(std::move(config), timeouts, log);  // lives until _exit
    if (!server->Start()) {
        log.Error("korvad could not start");
        if (!service_name.empty()) service::ReportState(service_name, service::kStopped);
        std::fflush(nullptr);
        _exit(1);
    }
    if (!service_name.empty()) service::ReportState(service_name, service::kRunning);
    log.Error("korvad running");

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    log.Error(std::string("korvad stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    if (!service_name.empty()) service::ReportState(service_name, service::kStopPending);
    server->Stop();
    log.Error("korvad stopped");
    if (!service_name.empty()) service::ReportState(service_name, service::kStopped);
    std::fflush(nullptr);
    // Connection threads that a module still holds must not meet destroyed globals.
    _exit(0);
}
