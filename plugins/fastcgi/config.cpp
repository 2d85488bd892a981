/*
 * Reads the [FastCGI] section's settings, then every application named in its Applications list,
 * and turns each application into one PoolConfig per selector in its Extension list. Limits an
 * application leaves out fall back to the [FastCGI] values, so those are read first. Applications
 * without an AppPath are skipped; Environment items lacking '=' and Args opening with an option
 * are reported in warnings but not rejected.
 */
#include "plugins/fastcgi/config.h"

#include "platform/process.h"
#include "platform/profile.h"
#include "platform/strings.h"

namespace korva::fcgi {

namespace profile = platform::profile;

namespace {

// A buffer of 260 keeps at most 259 characters of a value.
constexpr std::size_t kPathBuffer = 260;         // AppPath, BindPath, Args, each selector
constexpr std::size_t kApplicationsBuffer = 4096;
constexpr std::size_t kEnvironmentBuffer = 1024;

}  // namespace

// Every comma starts a new item, so n commas give n + 1 items: "a,,b" gives "a", "" and "b", and
// "" gives one empty item.
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
        std::size_t comma = text.find(',');
        items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

Config LoadConfig(const std::string& path) {
    Config c;
    const char* g = "FastCGI";
    c.impersonate = profile::GetInt(path, g, "Impersonate", 1);
    c.user = profile::GetString(path, g, "User", "", kPathBuffer);
    c.defaults.start_servers = profile::GetInt(path, g, "StartServers", 1);
    c.defaults.increment_servers = profile::GetInt(path, g, "IncrementServers", 2);
    c.defaults.max_servers = profile::GetInt(path, g, "MaxServers", 25);
    c.defaults.timeout = profile::GetInt(path, g, "Timeout", 600);
    std::string applications = profile::GetString(path, g, "Applications", "", kApplicationsBuffer);
    // Without this return, SplitList would turn the empty list into one application named "".
    if (applications.empty()) return c;

    for (const std::string& name : SplitList(applications)) {
        std::string app_path = profile::GetString(path, name, "AppPath", "", kPathBuffer);
        if (app_path.empty()) continue;
        std::string extensions = profile::GetString(path, name, "Extension", "");
        std::string bind_path = profile::GetString(path, name, "BindPath", "", kPathBuffer);
        std::string args = profile::GetString(path, name, "Args", "", kPathBuffer);
        // Args is the whole command line, program name first, as Windows
        // hands it to CreateProcess: a line that opens with an option loses
        // that option as the program's name, and its value to a stray argument.
        if (const std::vector<std::string> words = platform::SplitCommandLine(args);
            !words.empty() && !words.front().empty() && words.front().front() == '-') {
            // The suggested line takes the last '/' component of AppPath (a path without '/' gives
            // npos + 1 = 0, the whole path), so "/usr/bin/php-cgi" with Args "-q" suggests
            // "php-cgi -q".
            c.warnings.push_back(path + ": [" + name + "] Args \"" + args +
                                 "\" starts with an option, but its first word is the program's name (argv[0]): "
                                 "\"" + words.front() + "\" never reaches the program as an option; "
                                 "write the program's name first (\"" +
                                 app_path.substr(app_path.find_last_of('/') + 1) + " " + args + "\")");
        }
        // The environment is built once per application, before the selector loop, so a dropped
        // item is warned about once however many selectors follow; empty items are dropped without
        // a warning.
        std::vector<std::string> environment;
        for (std::string& item :
             SplitList(profile::GetString(path, name, "Environment", "", kEnvironmentBuffer))) {
            if (item.find('=') != std::string::npos) {
                environment.push_back(std::move(item));
            } else if (!item.empty()) {
                c.warnings.push_back(path + ": [" + name + "] Environment item \"" + item +
                                     "\" has no '=' and is ignored");
            }
        }
        // The server version item always follows the file's items, and the impersonation item,
        // when present, comes last.
        environment.emplace_back(kServerVersionVariable);
        if (c.impersonate != 0) environment.emplace_back("_FCGI_NTAUTH_IMPERSONATE_=1");

        PoolLimits limits;
        limits.start_servers = profile::GetInt(path, name, "StartServers", c.defaults.start_servers);
        limits.increment_servers =
            profile::GetInt(path, name, "IncrementServers", c.defaults.increment_servers);
        limits.max_servers = profile::GetInt(path, name, "MaxServers", c.defaults.max_servers);
        limits.timeout = profile::GetInt(path, name, "Timeout", c.defaults.timeout);

        for (std::string& selector : SplitList(extensions)) {
            PoolConfig pool;
            // For example, a 301-character selector keeps its first 259 characters.
            if (selector.size() > kPathBuffer - 1) selector.resize(kPathBuffer - 1);
            pool.selector = std::move(selector);
            // Each pool receives its own copies of the application's values; only the selector
            // differs between pools of one application.
            pool.bind_path = bind_path;
            pool.app_path = app_path;
            pool.args = args;
            pool.environment = environment;
            pool.limits = limits;
            c.pools.push_back(std::move(pool));
        }
    }
    return c;
}

// The OS name is compared ignoring case, so "windows_nt" counts; a null name gives false.
bool ImpersonationFlag(const Config& config, const char* os_variable) {
    return config.impersonate != 0 && os_variable &&
           platform::EqualsNoCase(os_variable, "Windows_NT");
}

}  // namespace korva::fcgi
