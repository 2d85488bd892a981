// fcgi_bridge.ini: the applications, their script selectors and their pool
// limits, read once at initialisation into plain values. Reading is the only
// I/O; the result is immutable and may be shared by every thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korva::fcgi {

struct PoolLimits {
    int start_servers = 1;
    int increment_servers = 2;
    int max_servers = 25;
    int timeout = 600;  // seconds a surplus process may stay; 0: forever
};

// One pool the file asks for: one application and one of its selectors.
struct PoolConfig {
    std::string selector;   // ".php", or a pattern ("*.php", "/cgi/*")
    std::string bind_path;  // socket name, "localhost:<port>" / ":<port>", or empty: template
    std::string app_path;
    std::string args;
    // NAME=VALUE items set in the pool's copy of the server's environment, in order.
    std::vector<std::string> environment;
    PoolLimits limits;
};

struct Config {
    int impersonate = 1;  // the "Impersonate" key as read
    // "User": whom the applications run as when the server runs as root
    // (they never run as root); empty: www-data, else nobody.
    std::string user;
    PoolLimits defaults;
    std::vector<PoolConfig> pools;  // applications in file order, selectors in list order
    // What was read but not used, one log line each.
    std::vector<std::string> warnings;
};

constexpr std::string_view kServerVersionVariable =
    "_FCGI_SERVER_VERSION_=Korva Web Server; libfcgi with KVAPI/0.5";

// Splits a list at every ','; empty items and blanks stay as written.
std::vector<std::string> SplitList(std::string_view text);

// Reads the file; a missing file, section or key gives the defaults.
Config LoadConfig(const std::string& path);

// Whether impersonation is in force: "Impersonate" non-zero and the
// environment's OS naming Windows NT. Never on this platform in practice.
bool ImpersonationFlag(const Config& config, const char* os_variable);

}  // namespace korva::fcgi
