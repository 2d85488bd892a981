// Real PHP applications from Debian's packages, served twice from one document
// root: by korvad (fcgi_bridge starting php-cgi, korva_rewrite with the rule
// blocks shipped in root/Plugins/Rewrite.ini) and by nginx passing to a php-cgi
// started with -b, the same binary with the same number of processes. Tests
// drive both alike and compare what they answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/testing/korvad_harness.h"

namespace korva::apps {

using Environment = std::vector<std::pair<std::string, std::string>>;
using korva::testing::HttpReply;

// A process that sends `signal` to `target` (a negative one: a process group)
// when the test process dies without ending it (a ctest timeout, ^C), so that
// no server outlives its removed directory; EndWatchdog ends it quietly.
pid_t Watchdog(pid_t target, int signal);
void EndWatchdog(pid_t& watchdog);

// A program in a process group of its own, so that the children it forks
// (php-cgi's workers, nginx's) end with it, also when a test fails midway.
class Child {
  public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // argv[0] is looked up in PATH; stdout and stderr go to `log`. A non-empty
    // `user` is taken on when running as root.
    bool Start(const std::vector<std::string>& argv, const std::string& log,
               const Environment& env = {}, const std::string& user = "");
    bool Running();
    // SIGTERM to the group, SIGKILL to it when the leader has not ended in 10 s.
    void Stop();

  private:
    pid_t pid_ = 0;
    pid_t watchdog_ = 0;
};

// Runs `command` under sh; its output (stderr too) in *out. True on status 0.
bool Shell(const std::string& command, std::string* out = nullptr);
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Whom php-cgi runs as on both sides: fcgi_bridge never runs applications as
// root, so under root both run as www-data; otherwise as the caller.
std::string PhpUser();
// Hands `path` (recursively) to that user, for the files applications write.
bool GiveToPhp(const std::string& path);

// The Debian packages the tests need, or a message naming what is missing.
std::string MissingPackages(const std::vector<std::string>& paths);

// A MariaDB server of the test's own: a fresh data directory, a Unix socket
// in `dir`, no TCP, and one account with every privilege.
class MariaDb {
  public:
    static constexpr const char* kUser = "korva";
    static constexpr const char* kPassword = "korva-db-secret";

    bool Start(const std::string& dir);
    // Runs statements as root; the client's tab-separated output in *out.
    bool Sql(const std::string& statements, std::string* out = nullptr) const;
    std::string socket() const { return dir_ + "/mysqld.sock"; }

  private:
    std::string dir_;
    Child server_;
};

// What both servers need to know about the application.
struct AppSite {
    std::string doc_root;
    std::string default_page = "index.php";
    // The block of root/Plugins/Rewrite.ini, commented out there, to enable for
    // the site: the host that follows ";BeginRewrite" in the shipped file.
    std::string shipped_rewrite_host;
    // nginx: directives inside the server block besides root, index and the
    // PHP location.
    std::string nginx_locations;
    // nginx: a location that hands every existing .php file to php-cgi, after
    // nginx_locations. Sites whose documented configuration names its scripts
    // itself leave it out and use TwoServers::NginxPhp() in their own.
    bool nginx_php_location = true;
    // The processes' environment on both sides (fcgi_bridge's Environment).
    Environment php_env;
    // The request's environment (Apache's SetEnv): korvad's site
    // [Environment], nginx's fastcgi_param.
    Environment site_env{};
    int php_processes = 3;
};

// One server's client: a cookie jar of its own and URLs on its port.
struct Browser {
    std::string name;  // "korvad" or "nginx", for messages
    int port = 0;
    std::string jar;

    std::string Url(const std::string& path) const;
    HttpReply Get(const std::string& path, const std::string& options = "",
                  std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // application/x-www-form-urlencoded; names are sent as written, values encoded.
    HttpReply Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::string& options = "",
                   std::chrono::seconds limit = std::chrono::seconds(30)) const;
};

// korvad and nginx, each with its php-cgi, serving one AppSite.
class TwoServers {
  public:
    explicit TwoServers(const std::string& dir) : dir_(dir) {}
    ~TwoServers();
    bool Start(const AppSite& site);
    // nginx's directives that pass a request to the php-cgi (parameters,
    // site_env, the socket), for the PHP locations of AppSite::nginx_locations;
    // SCRIPT_FILENAME is the location's to set. Known before Start.
    std::string NginxPhp() const;

    Browser korvad;
    Browser nginx;
    std::vector<Browser*> both() { return {&korvad, &nginx}; }
    std::string Logs() const;  // what the servers and their PHP wrote, for failures

  private:
    std::string PhpSocket() const;

    std::string dir_;
    korva::testing::KorvadProcess korvad_process_;
    Child nginx_process_;
    Child php_for_nginx_;
    pid_t korvad_watchdog_ = 0;
};

// The text between the first `open` at or after `from` and the next `close`;
// empty when either is missing.
std::string Between(const std::string& text, const std::string& open, const std::string& close,
                    std::size_t from = 0);
// The fields (name, value) a browser would send of the form whose opening tag
// holds `form_marker`, with entities in values decoded: its <input>s (file
// and submit inputs left out, checkboxes and radio buttons when checked) and
// its <select>s' chosen options.
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& html,
                                                            const std::string& form_marker);
std::string Title(const std::string& html);
// The media type of a Content-Type value: "text/css" of "text/css; charset=UTF-8".
std::string MediaType(const std::string& content_type);
// The media type of a reply's Content-Type header.
std::string MediaType(const HttpReply& reply);

// The same page from both servers answers alike: status, media type, title and
// `needle` in both bodies.
void ExpectAlike(const HttpReply& ours, const HttpReply& peer, const std::string& needle);

}  // namespace korva::apps
