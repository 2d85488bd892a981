/*
 * Runs two real web servers side by side for application tests and compares their replies. Each
 * child starts in its own session, so its whole process group can be signalled, and a forked
 * watchdog kills that group if the test process dies first. MariaDb builds a throwaway database
 * reached only through its socket, and Browser drives curl with one cookie jar per server.
 * TwoServers writes korvad's and nginx's configuration from one site description and the shipped
 * plugin files, then starts php-cgi, nginx and korvad in that order. The page helpers pull titles,
 * media types and form fields out of replies so tests can compare the two servers.
 */
#include "tests/apps/apps_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace korva::apps {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;

// ---- processes -----------------------------------------------------------------

pid_t Watchdog(pid_t target, int signal) {
    // getpid is read before fork so the child can later tell whether this process is still its
    // parent.
    const pid_t parent = getpid();
    const pid_t watchdog = fork();
    if (watchdog == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        // SIGUSR1 is blocked so that it stays pending for sigwait instead of ending the watchdog.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        // The kernel sends SIGUSR1 to the watchdog when its parent dies.
        prctl(PR_SET_PDEATHSIG, SIGUSR1);
        int received = 0;
        // If the parent died before prctl took effect, no signal will ever come, so the watchdog
        // acts at once.
        if (getppid() == parent) sigwait(&set, &received);
        // A negative target is taken by kill as a process group.
        kill(target, signal);
        _exit(0);
    }
    // The caller must end the watchdog with EndWatchdog once the target is stopped. Otherwise it
    // signals the target whenever the test process exits.
    return watchdog;
}

// SIGKILL, not SIGUSR1, so the watchdog dies without signalling its target. It is then reaped and
// the id zeroed, so a second call does nothing.
void EndWatchdog(pid_t& watchdog) {
    if (watchdog <= 0) return;
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
    watchdog = 0;
}

// Starts argv with stdin from /dev/null and stdout and stderr appended to log. Returns false, with
// a test failure, when the user is unknown, the log cannot be opened or fork fails.
bool Child::Start(const std::vector<std::string>& argv, const std::string& log, const Environment& env,
                  const std::string& user) {
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are made.
    std::vector<std::string> env_text;
    // Inherited variables that env also names are dropped, so env's values win and no name appears
    // twice.
    for (char** e = environ; *e; ++e) {
        const std::string item = *e;
        const std::string name = item.substr(0, item.find('='));
        if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }))
            env_text.push_back(item);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // These pointer arrays point into env_text and argv_copy, which stay alive in this call until
    // the child has its own copy of memory.
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    uid_t uid = 0;
    gid_t gid = 0;
    // Without root the user is ignored and the child runs as the test's own user.
    const bool switch_user = !user.empty() && getuid() == 0;
    if (switch_user) {
        const passwd* pw = getpwnam(user.c_str());
        if (!pw) {
            ADD_FAILURE() << "no user " << user;
            return false;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // O_CLOEXEC keeps this descriptor out of the new program, while the dup2 copies made in the
    // child are not close-on-exec.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        ADD_FAILURE() << "cannot open " << log << ": " << std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session makes the child the leader of its own process group, so kill(-pid) reaches
        // it and every worker it forks.
        setsid();
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Supplementary groups are dropped and the group set before setuid, because after setuid
        // the process could no longer change them. Exit 126 marks a failed switch and 127 a failed
        // exec.
        if (switch_user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent closes its copy of the log whether or not fork succeeded.
    close(out);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    pid_ = pid;
    // If the test dies before Stop, the watchdog kills the whole group with SIGKILL.
    watchdog_ = Watchdog(-pid, SIGKILL);  // php-cgi's and nginx's workers outlive their masters
    return true;
}

bool Child::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns the pid, and reaps the child, only once the child has exited.
    // A child still running gives 0.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // what it left behind in its group
        pid_ = 0;
        return false;
    }
    return true;
}

void Child::Stop() {
    // The watchdog goes first so it cannot fire on a group that is being stopped here.
    EndWatchdog(watchdog_);
    if (pid_ <= 0) return;
    // SIGTERM goes to the whole group. The master is then polled every 20 ms for up to 10 s before
    // SIGKILL and a blocking wait.
    kill(-pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(-pid_, SIGKILL);  // workers that outlived their master
    pid_ = 0;
}

// Runs command through /bin/sh with stderr merged into stdout and stores all output in out when
// given. Returns true only for exit status 0.
bool Shell(const std::string& command, std::string* out) {
    std::string text;
    // If popen fails, status stays -1, which WIFEXITED rejects, so the call counts as failed.
    int status = -1;
    // The "e" mode makes the pipe close-on-exec (a glibc extension), so children started later do
    // not inherit it.
    if (FILE* p = popen((command + " 2>&1").c_str(), "re")) {
        char chunk[512];
        std::size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
        status = pclose(p);
    }
    if (out) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// done is tried before any sleep, so even a zero limit checks once. Checks repeat every 50 ms, and
// false comes only after the deadline has passed with done still false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// An empty name tells Child::Start not to switch user.
std::string PhpUser() { return getuid() == 0 ? "www-data" : ""; }

bool GiveToPhp(const std::string& path) {
    // Without root nothing changes owner and the call succeeds.
    if (getuid() != 0) return true;
    std::string out;
    const bool ok = Shell("chown -R www-data:www-data " + Quote(path), &out);
    if (!ok) ADD_FAILURE() << out;
    return ok;
}

// Empty when every path exists, which is what tests assert; otherwise the message names each
// missing path.
std::string MissingPackages(const std::vector<std::string>& paths) {
    std::string missing;
    for (const std::string& p : paths)
        if (!fs::exists(p)) missing += " " + p;
    return missing.empty() ? "" : "not installed:" + missing + " (run scripts/install-deps)";
}

// ---- MariaDB ---------------------------------------------------------------------

bool MariaDb::Start(const std::string& dir) {
    // Creates data and tmp under dir and initialises a new data directory. Then it starts mariadbd
    // on a socket only, waits up to 60 s until it answers, and creates the test user with every
    // privilege.
    dir_ = dir;
    fs::create_directories(dir_ + "/data");
    fs::create_directories(dir_ + "/tmp");
    // mariadbd refuses to run as root unless told to.
    const std::string self = getuid() == 0 ? "root" : std::string(getpwuid(getuid())->pw_name);
    std::string out;
    if (!Shell("mariadb-install-db --no-defaults --datadir=" + Quote(dir_ + "/data") + " --user=" + self +
                   " --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve",
               &out)) {
        ADD_FAILURE() << "mariadb-install-db failed:\n" << out;
        return false;
    }
    if (!server_.Start({"mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data", "--socket=" + socket(),
                        "--pid-file=" + dir_ + "/mysqld.pid", "--tmpdir=" + dir_ + "/tmp", "--skip-networking",
                        "--skip-name-resolve", "--user=" + self, "--innodb-buffer-pool-size=64M",
                        "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin"},
                       dir_ + "/mysqld.log"))
        return false;
    // Each try fails while the server is still starting or has exited. Once the 60 s run out, the
    // server's log is shown.
    if (!WaitUntil([&] { return server_.Running() && Sql("SELECT 1"); }, 60s)) {
        ADD_FAILURE() << "mariadbd did not answer on " << socket() << ":\n" << ReadFile(dir_ + "/mysqld.log");
        return false;
    }
    return Sql(std::string("CREATE USER '") + kUser + "'@'localhost' IDENTIFIED BY '" + kPassword +
               "'; GRANT ALL ON *.* TO '" + kUser + "'@'localhost';");
}

bool MariaDb::Sql(const std::string& statements, std::string* out) const {
    std::string text;
    // Runs the statements as root through the socket. Batch mode without column names leaves plain
    // tab-separated values in out.
    const bool ok = Shell("mariadb --no-defaults --batch --skip-column-names -uroot --socket=" + Quote(socket()) +
                              " -e " + Quote(statements),
                          &text);
    if (out) *out = text;
    return ok;
}

// ---- clients -----------------------------------------------------------------------

std::string Browser::Url(const std::string& path) const { return korva::testing::LocalUrl(port, path); }

HttpReply Browser::Get(const std::string& path, const std::string& options, std::chrono::seconds limit) const {
    // The same file is read (-b) and written (-c) on each request, so cookies set by one reply go
    // with this browser's next request.
    return korva::testing::Fetch(Url(path), "-b " + Quote(jar) + " -c " + Quote(jar) + " " + options, limit);
}

HttpReply Browser::Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& options, std::chrono::seconds limit) const {
    std::string data;
    // curl URL-encodes each field and sends a form POST. With no fields, an empty body still makes
    // it a POST.
    for (const auto& [name, value] : fields) data += " --data-urlencode " + Quote(name + "=" + value);
    if (fields.empty()) data = " --data ''";
    return Get(path, data + " " + options, limit);
}

// ---- the two servers -----------------------------------------------------------------

namespace {

// The shipped block for `shipped_host` with its ';' removed, for `host`.
std::string ReadyRewriteBlock(const std::string& shipped_host, const std::string& host) {
    // The block's opening line is rewritten for host. Every line of the block, from the opening
    // line to ";EndRewrite", loses its first character and gets CRLF. The result is empty when the
    // block is absent.
    std::istringstream in(ReadFile(korva::testing::BundledFile("Plugins/Rewrite.ini")));
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        // Lines are compared without a trailing CR, so files with CRLF endings match too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == ";BeginRewrite " + shipped_host) {
            inside = true;
            line = ";BeginRewrite " + host;
        }
        if (!inside) continue;
        block += line.substr(1) + "\r\n";
        if (line == ";EndRewrite") break;
    }
    return block;
}

// The shipped [php] Args line, split at blanks (it holds no quotes): the
// program's name, then its options. Both servers' php-cgi run with them.
std::vector<std::string> ShippedPhpArgs() {
    // The last section header seen decides whether an Args= line counts. Words from every such
    // line inside [php] are collected.
    std::istringstream in(ReadFile(korva::testing::BundledFile("Plugins/fcgi_bridge.ini")));
    std::string line, section;
    std::vector<std::string> words;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') section = line;
        if (section != "[php]" || line.rfind("Args=", 0) != 0) continue;
        std::istringstream split(line.substr(5));
        for (std::string word; split >> word;) words.push_back(word);
    }
    return words;
}

// For example {{"A","1"},{"B","2"}} gives "A=1,B=2", and no entries give the empty text.
std::string EnvironmentList(const Environment& env) {
    std::string list;
    for (const auto& [name, value] : env) list += (list.empty() ? "" : ",") + name + "=" + value;
    return list;
}

}  // namespace

// Chooses two distinct free ports and writes korvad's and nginx's configuration. Then it starts
// nginx's php-cgi, nginx and korvad. Returns true only once all of them are ready; each failure is
// reported as a test failure.
bool TwoServers::Start(const AppSite& site) {
    const int korvad_port = korva::testing::FreePort();
    int nginx_port = korva::testing::FreePort();
    while (nginx_port == korvad_port) nginx_port = korva::testing::FreePort();
    korvad = {"korvad", korvad_port, dir_ + "/korvad.cookies"};
    nginx = {"nginx", nginx_port, dir_ + "/nginx.cookies"};

    // korvad: the module order is the one the bundled Korva.ini lists.
    const std::string root = dir_ + "/korva";
    const std::string plugins = KORVA_ROOT_OUT "/Plugins/";
    fs::create_directories(root + "/Logs");
    fs::create_directories(root + "/run");
    fs::create_directories(root + "/Config");
    fs::copy_file(korva::testing::BundledFile("Config/MimeTypes.ini"), root + "/Config/MimeTypes.ini",
                  fs::copy_options::overwrite_existing);
    // Only the rewrite and FastCGI bridge plugins are loaded, and the php handler is mapped to the
    // bridge.
    WriteFile(root + "/Config/Korva.ini",
              "[Settings]\r\nMaxConn=400\r\nWriteAccessLog=False\r\nDirectoryListing=False\r\n"
              "[Plugins]\r\nEnabled=korva_rewrite,fcgi_bridge\r\nkorva_rewrite=" + plugins +
                  "korva_rewrite.so\r\nfcgi_bridge=" + plugins + "fcgi_bridge.so\r\n"
                  "[HandlerMap]\r\nEnabled=php\r\nphp=fcgi_bridge\r\n");
    std::string site_ini =
        korva::testing::SiteIni({.port = korvad_port, .doc_root = site.doc_root, .default_pages = site.default_page});
    if (!site.site_env.empty()) {
        site_ini += "[Environment]\r\n";
        for (const auto& [name, value] : site.site_env) site_ini += name + "=" + value + "\r\n";
    }
    WriteFile(root + "/Hosts/site.ini", site_ini);
    const std::string processes = std::to_string(site.php_processes);
    const std::vector<std::string> php_args = ShippedPhpArgs();
    // At least the program name and one option are required.
    if (php_args.size() < 2) {
        ADD_FAILURE() << "root/Plugins/fcgi_bridge.ini has no [php] Args line with options";
        return false;
    }
    std::string args_line;
    for (const std::string& word : php_args) args_line += (args_line.empty() ? "" : " ") + word;
    // Equal StartServers and MaxServers with no increments keep korvad's php-cgi pool at exactly
    // php_processes. nginx's php-cgi gets the same count through PHP_FCGI_CHILDREN.
    WriteFile(root + "/Plugins/fcgi_bridge.ini",
              "[FastCGI]\r\nStartServers=" + processes + "\r\nIncrementServers=0\r\nMaxServers=" + processes +
                  "\r\nTimeout=0\r\nApplications=php\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\n"
                  "BindPath=apps\r\nArgs=" + args_line + "\r\nEnvironment=" +
                  EnvironmentList(site.php_env) + "\r\n");
    std::string rules;
    // Without a shipped host the rewrite file is written empty and holds no rules.
    if (!site.shipped_rewrite_host.empty()) {
        rules = ReadyRewriteBlock(site.shipped_rewrite_host, "127.0.0.1:" + std::to_string(korvad_port));
        // The check for "EndRewrite" catches a shipped host whose block is absent.
        if (rules.find("EndRewrite") == std::string::npos) {
            ADD_FAILURE() << "root/Plugins/Rewrite.ini has no block for " << site.shipped_rewrite_host;
            return false;
        }
    }
    WriteFile(root + "/Plugins/Rewrite.ini", rules);

    // nginx and its php-cgi, the same binary with the same arguments and count.
    const std::string ng = dir_ + "/nginx";
    fs::create_directories(ng + "/tmp");
    fs::create_directories(dir_ + "/php");
    // When the tests run as root, php-cgi runs as www-data and must be able to create its socket
    // in this directory.
    GiveToPhp(dir_ + "/php");
    const std::string php_socket = PhpSocket();
    Environment php_env = site.php_env;
    php_env.emplace_back("PHP_FCGI_CHILDREN", processes);
    php_env.emplace_back("PHP_FCGI_MAX_REQUESTS", "0");
    std::vector<std::string> php_argv = php_args;
    // Only the program path is replaced. The shipped options stay, and -b makes php-cgi serve
    // FastCGI on the socket.
    php_argv.front() = "/usr/bin/php-cgi";
    php_argv.insert(php_argv.end(), {"-b", php_socket});
    if (!php_for_nginx_.Start(php_argv, dir_ + "/php/php-cgi.log", php_env, PhpUser()))
        return false;
    // Debian's parameters, except that HTTP_HOST is the Host header as sent,
    // port included, as korvad passes it (Debian sends $host, without the port).
    std::string params;
    {
        std::istringstream in(ReadFile("/etc/nginx/fastcgi_params"));
        for (std::string line; std::getline(in, line);)
            if (line.find("HTTP_HOST") == std::string::npos) params += line + "\n";
        params += "fastcgi_param HTTP_HOST $http_host;\n";
        // Site variables reach PHP through nginx as fastcgi_param lines, as korvad gets them from
        // site.ini's [Environment] section.
        for (const auto& [name, value] : site.site_env) params += "fastcgi_param " + name + " \"" + value + "\";\n";
    }
    WriteFile(ng + "/fastcgi_params", params);
    // As root, nginx keeps its workers running as root. All of its state and temp files stay under
    // the test's nginx folder, and the .php location is added only when the site asks for it.
    WriteFile(ng + "/nginx.conf",
              std::string(getuid() == 0 ? "user root;\n" : "") + "worker_processes 2;\npid " + ng +
                  "/nginx.pid;\nerror_log " + ng + "/error.log;\nevents { worker_connections 1024; }\n"
                  "http {\n  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
                  "  access_log off;\n  client_max_body_size 16m;\n"
                  "  client_body_temp_path " + ng + "/tmp/body;\n  proxy_temp_path " + ng + "/tmp/proxy;\n"
                  "  fastcgi_temp_path " + ng + "/tmp/fastcgi;\n  uwsgi_temp_path " + ng + "/tmp/uwsgi;\n"
                  "  scgi_temp_path " + ng + "/tmp/scgi;\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n    root " +
                  site.doc_root + ";\n    index " + site.default_page + ";\n" + site.nginx_locations +
                  (site.nginx_php_location ? "\n    location ~ \\.php$ {\n      try_files $uri =404;\n" +
                                                 NginxPhp() +
                                                 "      fastcgi_param SCRIPT_FILENAME "
                                                 "$document_root$fastcgi_script_name;\n    }"
                                           : "") +
                  "\n  }\n}\n");
    // "daemon off;" keeps nginx's master in the foreground, so the pid Child tracks is the
    // master's.
    if (!nginx_process_.Start({"nginx", "-p", ng, "-e", ng + "/error.log", "-c", ng + "/nginx.conf", "-g",
                               "daemon off;"},
                              ng + "/out.log"))
        return false;

    if (!korvad_process_.Start(root, {}, {{"KORVA_RUNTIME_DIR", root + "/run"}})) return false;
    korvad_watchdog_ = Watchdog(korvad_process_.pid(), SIGTERM);  // korvad ends its pools itself
    if (!korvad_process_.WaitListening(korvad_port)) return false;
    // Each wait lasts at most 10 s. php-cgi counts as ready once its socket file exists.
    if (!WaitUntil([&] { return nginx_process_.Running() && korva::testing::Listening(nginx_port); }, 10s) ||
        !WaitUntil([&] { return php_for_nginx_.Running() && fs::exists(php_socket); }, 10s)) {
        ADD_FAILURE() << "nginx or its php-cgi did not start:\n" << Logs();
        return false;
    }
    return true;
}

std::string TwoServers::PhpSocket() const { return dir_ + "/php/php.sock"; }

std::string TwoServers::NginxPhp() const {
    // The include and fastcgi_pass lines of the .php location, already indented for the server
    // block.
    return "      include " + dir_ + "/nginx/fastcgi_params;\n      fastcgi_pass unix:" + PhpSocket() + ";\n";
}

TwoServers::~TwoServers() {
    // The korvad watchdog is ended first, so it cannot signal korvad after this object is gone.
    // korvad is stopped only if it is still running.
    EndWatchdog(korvad_watchdog_);
    nginx_process_.Stop();
    php_for_nginx_.Stop();
    if (korvad_process_.running()) korvad_process_.Stop();
}

std::string TwoServers::Logs() const {
    std::string text;
    // All four logs in one text, each after a line naming its file.
    for (const std::string& f : {dir_ + "/korva/Logs/stdout.txt", dir_ + "/nginx/error.log",
                                 dir_ + "/nginx/out.log", dir_ + "/php/php-cgi.log"})
        text += "---- " + f + "\n" + ReadFile(f);
    return text;
}

// ---- pages ------------------------------------------------------------------------------

std::string Between(const std::string& text, const std::string& open, const std::string& close,
                    std::size_t from) {
    // Between("<b>x</b>", "<b>", "</b>") gives "x". The search for close starts after open, and if
    // either one is missing the result is empty.
    const std::size_t a = text.find(open, from);
    if (a == std::string::npos) return "";
    const std::size_t b = text.find(close, a + open.size());
    if (b == std::string::npos) return "";
    return text.substr(a + open.size(), b - a - open.size());
}

namespace {

std::string DecodeEntities(std::string s) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#039;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
            s.replace(at, std::strlen(from), to);
    return s;
}

// The value of attribute `name` in one tag's text, quoted either way.
std::string Attribute(const std::string& tag, const std::string& name) {
    for (std::size_t at = 0; (at = tag.find(name + "=", at)) != std::string::npos; ++at) {
        // A match counts only at the tag's start or after whitespace, so a search for "name" skips
        // "data-name=" and "username=".
        if (at > 0 && !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
        const std::size_t q = at + name.size() + 1;
        if (q >= tag.size()) return "";
        const char quote = tag[q];
        // An unquoted value runs to the next blank, '>' or '/', or to the end of the tag text, and
        // is not decoded.
        if (quote != '"' && quote != '\'') {
            const std::size_t end = tag.find_first_of(" >/", q);
            return tag.substr(q, end - q);
        }
        const std::size_t end = tag.find(quote, q + 1);
        // A quote that is never closed gives the empty text.
        return end == std::string::npos ? "" : DecodeEntities(tag.substr(q + 1, end - q - 1));
    }
    return "";
}

}  // namespace

// Returns the fields a browser would submit from the first form whose opening tag contains
// form_marker, as name and value pairs in page order. The result is empty when no such form
// exists.
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& html,
                                                            const std::string& form_marker) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t form = 0;
    while ((form = html.find("<form", form)) != std::string::npos) {
        const std::size_t tag_end = html.find('>', form);
        if (tag_end == std::string::npos) return fields;
        // The marker is searched for only in the form's opening tag.
        if (html.substr(form, tag_end - form).find(form_marker) != std::string::npos) break;
        form = tag_end;
    }
    if (form == std::string::npos) return fields;
    // Without a closing </form>, the scan runs to the end of the page.
    const std::size_t end = std::min(html.find("</form>", form), html.size());
    for (std::size_t at = form; (at = html.find('<', at)) != std::string::npos && at < end; ++at) {
        // The tag text stops before its '>', which is what Attribute expects.
        const std::string tag = html.substr(at, html.find('>', at) - at);
        const std::string name = Attribute(tag, "name");
        if (tag.rfind("<input", 0) == 0) {
            const std::string type = Attribute(tag, "type");
            if (name.empty() || type == "submit" || type == "file" || type == "image") continue;
            // A checkbox or radio counts only when "checked" appears anywhere in its tag.
            if ((type == "checkbox" || type == "radio") && tag.find("checked") == std::string::npos) continue;
            fields.emplace_back(name, Attribute(tag, "value"));
        } else if (tag.rfind("<select", 0) == 0 && !name.empty()) {
            // The options marked selected; else a single choice's first option.
            const std::size_t close = std::min(html.find("</select>", at), end);
            std::vector<std::string> chosen;
            std::string first;
            bool any = false;
            for (std::size_t o = at; (o = html.find("<option", o)) != std::string::npos && o < close; ++o) {
                const std::size_t o_end = html.find('>', o);
                const std::string option = html.substr(o, o_end - o);
                // An option without a value attribute submits its text up to the next tag, with
                // entities decoded.
                const std::string value = option.find("value=") != std::string::npos
                                              ? Attribute(option, "value")
                                              : DecodeEntities(html.substr(o_end + 1, html.find('<', o_end) - o_end - 1));
                if (!any) first = value;
                any = true;
                if (option.find(" selected") != std::string::npos) chosen.push_back(value);
            }
            // A single select with no option marked selected submits its first option. A multiple
            // select in that case submits nothing.
            if (chosen.empty() && any && tag.find(" multiple") == std::string::npos) chosen.push_back(first);
            for (const std::string& value : chosen) fields.emplace_back(name, value);
            // The scan resumes after the select, so its options are not looked at again.
            at = close;
        }
    }
    return fields;
}

std::string Title(const std::string& html) { return DecodeEntities(Between(html, "<title>", "</title>")); }

std::string MediaType(const std::string& content_type) {
    // For example "Text/HTML; charset=UTF-8" gives "text/html".
    std::string t = content_type.substr(0, content_type.find(';'));
    t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
}

std::string MediaType(const HttpReply& reply) {
    // The header name is looked up in lower case; a reply without Content-Type gives the empty
    // text.
    const auto it = reply.headers.find("content-type");
    return it == reply.headers.end() ? "" : MediaType(it->second);
}

void ExpectAlike(const HttpReply& ours, const HttpReply& peer, const std::string& needle) {
    // Only ours has its curl exit checked. Status, media type and title must match, and needle,
    // when not empty, must occur in both bodies.
    EXPECT_EQ(ours.curl_exit, 0) << ours.curl_message;
    EXPECT_EQ(ours.status, peer.status) << "korvad:\n" << ours.head << "\nnginx:\n" << peer.head;
    EXPECT_EQ(MediaType(ours), MediaType(peer));
    EXPECT_EQ(Title(ours.body), Title(peer.body));
    if (!needle.empty()) {
        EXPECT_NE(ours.body.find(needle), std::string::npos) << "korvad's body lacks " << needle << ":\n"
                                                             << ours.body.substr(0, 3000);
        EXPECT_NE(peer.body.find(needle), std::string::npos) << "nginx's body lacks " << needle << ":\n"
                                                             << peer.body.substr(0, 3000);
    }
}

}  // namespace korva::apps
