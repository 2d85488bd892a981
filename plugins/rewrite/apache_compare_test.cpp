// korva_rewrite against Apache 2.4's mod_rewrite: each rule set of the table
// runs through the module (in the in-memory host) and through a real Apache
// started for it, and each request must end at the same script with the same
// query, or the same redirect, or the same status.
//
// Apache runs the rules as applications ship them, in the document root's
// per-directory context (a <Directory> block, like their .htaccess files):
// there, as here, %{REQUEST_FILENAME} is the file, RewriteBase applies and a
// relative substitution is relative to the site's root. Per-directory
// patterns see the path without its leading '/', so the table's patterns
// lose it on the way to Apache ("^/index\.php$" becomes "^index\.php$").
// Scripts (*.php) are CGI shell scripts that print their file and query;
// other files hold their own name.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/korvad_harness.h"
#include "host/testing/test_host.h"

extern char** environ;

// Table rows name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using korva::testing::Response;
using korva::testing::TestHost;
using korva::testing::TestRequest;

constexpr char kApache[] = "/usr/sbin/apache2";
constexpr char kModules[] = "/usr/lib/apache2/modules";

struct Request {
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct RuleSet {
    const char* name;
    std::string rules;  // lines joined with '\n', in the module's form
    std::vector<Request> requests;
};

const RuleSet kRuleSets[] = {
    // The pattern every front-controller application ships: a file is
    // served, everything else goes to index.php.
    {"FrontController",
     "RewriteCond %{REQUEST_FILENAME} -f\n"
     "RewriteRule ^ - [L]\n"
     "RewriteRule ^ index.php [L]",
     {{"/blog/7", "x=1"}, {"/exists.html"}, {"/"}, {"/dir/"}, {"/app.php", "a=b"}}},
    // Icinga Web 2's rules from its Debian package (conf-available/icingaweb2.conf),
    // with its public folder at /icingaweb2 of the site.
    {"IcingaWeb2",
     "RewriteEngine on\n"
     "RewriteBase /icingaweb2/\n"
     "RewriteCond %{REQUEST_FILENAME} -s [OR]\n"
     "RewriteCond %{REQUEST_FILENAME} -l [OR]\n"
     "RewriteCond %{REQUEST_FILENAME} -d\n"
     "RewriteRule ^/icingaweb2/.*$ - [NC,L]\n"
     "RewriteRule ^/icingaweb2/.*$ index.php [NC,L]",
     {{"/icingaweb2/css/icinga.css"},
      {"/icingaweb2/dashboard", "x=1"},
      {"/icingaweb2/empty.txt"},
      {"/icingaweb2/link.css"},
      {"/icingaweb2/empty-link.txt"},
      {"/ICINGAWEB2/Search"}}},
    // Laravel's public/.htaccess.
    {"Laravel",
     "<IfModule mod_rewrite.c>\n"
     "RewriteEngine On\n"
     "RewriteCond %{HTTP:Authorization} .\n"
     "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n"
     "RewriteCond %{HTTP:x-xsrf-token} .\n"
     "RewriteRule .* - [E=HTTP_X_XSRF_TOKEN:%{HTTP:X-XSRF-Token}]\n"
     "RewriteCond %{REQUEST_FILENAME} !-d\n"
     "RewriteCond %{REQUEST_URI} (.+)/$\n"
     "RewriteRule ^ %1 [L,R=301]\n"
     "RewriteCond %{REQUEST_FILENAME} !-d\n"
     "RewriteCond %{REQUEST_FILENAME} !-f\n"
     "RewriteRule ^ index.php [L]\n"
     "</IfModule>",
     {{"/posts/", "page=2"},
      {"/posts/1", "", {{"Authorization", "Bearer abc"}}},
      {"/exists.html"},
      {"/dir/"},
      {"/"}}},
    // WordPress's block, as its settings page writes it.
    {"WordPress",
     "RewriteEngine On\n"
     "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n"
     "RewriteBase /\n"
     "RewriteRule ^/index\\.php$ - [L]\n"
     "RewriteCond %{REQUEST_FILENAME} !-f\n"
     "RewriteCond %{REQUEST_FILENAME} !-d\n"
     "RewriteRule . /index.php [L]",
     {{"/2024/01/hello/"}, {"/index.php", "p=1"}, {"/exists.html"}, {"/app.php", "x=1"}, {"/"}}},
    // Symfony's public/.htaccess (symfony/apache-pack).
    {"Symfony",
     "RewriteEngine On\n"
     "RewriteCond %{REQUEST_URI}::$0 ^(/.+)/(.*)::\\2$\n"
     "RewriteRule .* - [E=BASE:%1]\n"
     "RewriteCond %{HTTP:Authorization} .+\n"
     "RewriteRule ^ - [E=HTTP_AUTHORIZATION:%0]\n"
     "RewriteCond %{ENV:REDIRECT_STATUS} =\"\"\n"
     "RewriteRule ^/index\\.php(?:/(.*)|$) %{ENV:BASE}/$1 [R=301,L]\n"
     "RewriteCond %{REQUEST_FILENAME} -f\n"
     "RewriteRule ^ - [L]\n"
     "RewriteRule ^ %{ENV:BASE}/index.php [L]",
     {{"/index.php/blog/7", "x=1"}, {"/index.php"}, {"/blog/7", "", {{"Authorization", "Basic eA=="}}},
      {"/exists.html"}}},
    // MediaWiki's manual (Manual:Short URL/Apache): the target is a file path.
    {"MediaWikiShortUrl",
     "RewriteEngine On\n"
     "RewriteRule ^/?wiki(/.*)?$ %{DOCUMENT_ROOT}/w/index.php [L]\n"
     "RewriteRule ^/*$ %{DOCUMENT_ROOT}/w/index.php [L]",
     {{"/wiki/Main_Page"}, {"/wiki/Main_Page", "action=edit"}, {"/"}, {"/w/index.php", "title=X"}, {"/exists.html"}}},
    // Drupal's front controller with its string comparison.
    {"Drupal",
     "RewriteCond %{REQUEST_FILENAME} !-f\n"
     "RewriteCond %{REQUEST_FILENAME} !-d\n"
     "RewriteCond %{REQUEST_URI} !=/favicon.ico\n"
     "RewriteRule ^ index.php [L]",
     {{"/node/1", "q=a"}, {"/favicon.ico"}, {"/exists.html"}}},
    // Condition groups, [NC] on conditions, the query, E= and %{ENV:},
    // [END], rules that see what earlier ones left, comparisons.
    {"ConditionsQueryAndEnvironment",
     "RewriteCond %{HTTP_HOST} ^(ALPHA)$ [NC]\n"
     "RewriteCond %{QUERY_STRING} ^id=([0-9]+)\n"
     "RewriteRule ^/item$ /app.php?item=%1&h=%{HTTP_HOST} [L]\n"
     "RewriteCond %{QUERY_STRING} =DROP [NC]\n"
     "RewriteRule ^/old$ /app.php [QSD,L]\n"
     "RewriteRule ^/keep$ /app.php? [L]\n"
     "RewriteRule ^/api/ - [E=MODE:json]\n"
     "RewriteRule ^/api/(.*)$ /app.php?r=$1&m=%{ENV:MODE} [QSA,END]\n"
     "RewriteRule ^/a$ /b\n"
     "RewriteRule ^/b$ /app.php?via=b [L]\n"
     "RewriteCond %{QUERY_STRING} <m\n"
     "RewriteRule ^/cmp$ /app.php?lt [L]\n"
     "RewriteRule ^/cmp$ /app.php?ge [L]\n"
     "RewriteRule ^/p/(.*)$ /app.php?q=$1 [B,L]\n"
     "RewriteCond %{QUERY_STRING} =never [OR]\n"
     "RewriteRule ^/trail$ /app.php?trailing-or [L]\n"
     "RewriteCond %{QUERY_STRING} -gt9\n"
     "RewriteRule ^/num$ /app.php?big [END]\n"
     "RewriteCond %{REQUEST_FILENAME} -x\n"
     "RewriteRule ^/w/(.*)$ /app.php?x=$1 [END]",
     {{"/item", "id=42"},
      {"/old", "drop"},
      {"/keep", "x=1"},
      {"/api/users", "x=1"},
      {"/a"},
      {"/cmp", "a"},
      {"/cmp", "z"},
      {"/p/a%20b%26c"},
      {"/trail", "x"},
      {"/num", "10"},
      {"/num", "9"},
      {"/w/index.php"},
      {"/w/readme.txt"},
      {"/exists.html"}}},
    // A negated pattern, with a rule after it that it must not hide.
    {"NegatedPattern",
     "RewriteRule !^/(app\\.php|exists\\.html|x)$ /app.php?other [L]\n"
     "RewriteRule ^/x$ /app.php?x [L]",
     {{"/zzz", "q"}, {"/exists.html"}, {"/x"}, {"/app.php", "y"}}},
    // Redirects carry the query as Apache's do; refusals.
    {"RedirectsAndRefusals",
     "RewriteRule ^/old/(.*)$ /new/$1 [R=301,L]\n"
     "RewriteRule ^/tmp/(.*)$ /new/$1 [R,QSD,L]\n"
     "RewriteRule ^/other$ /new/x?y=1 [R=308,QSA,L]\n"
     "RewriteRule ^/away$ http://example.org/x [R=307,L]\n"
     "RewriteRule ^/private/ - [F]\n"
     "RewriteRule ^/gone$ - [G]",
     {{"/old/a/b", "x=1"}, {"/tmp/c", "x=1"}, {"/other", "q=2"}, {"/away"}, {"/private/x"}, {"/gone"}}},
};

// A file, with its mode.
void Put(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

// The site both servers serve: scripts print their file and query.
class Site {
public:
    Site() : temp_("korva-apache-compare") {
        root_ = temp_.dir();
        fs::permissions(root_, fs::perms(0755));
        doc_ = root_ + "/doc";
        const std::string script =
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nscript=%s\\nquery=%s\\n' \"$SCRIPT_FILENAME\" "
            "\"$QUERY_STRING\"\n";
        for (const char* name : {"index.php", "app.php", "w/index.php", "icingaweb2/index.php"})
            Put(doc_ + "/" + name, script, fs::perms(0755));
        for (const char* name : {"exists.html", "dir/index.html", "icingaweb2/css/icinga.css", "w/readme.txt"})
            Put(doc_ + "/" + name, std::string("static=") + name);
        Put(doc_ + "/icingaweb2/empty.txt", "");
        fs::create_symlink("css/icinga.css", doc_ + "/icingaweb2/link.css");
        fs::create_symlink("empty.txt", doc_ + "/icingaweb2/empty-link.txt");
        for (const auto& entry : fs::recursive_directory_iterator(doc_))
            if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms(0755));
        fs::permissions(doc_, fs::perms(0755));
    }
    const std::string& root() const { return root_; }
    const std::string& doc() const { return doc_; }

private:
    korva::testing::TempRoot temp_;
    std::string root_, doc_;
};

std::string Relative(const std::string& path, const std::string& doc) {
    return path.starts_with(doc) ? path.substr(doc.size()) : path;
}

// "301 /new/a?x=1", "200 script=/index.php query=x=1", "200 static=exists.html", "404".
std::string Outcome(int status, const std::string& location, const std::string& body, const std::string& doc) {
    if (status >= 300 && status < 400) return std::to_string(status) + " " + location;
    if (status != 200) return std::to_string(status);
    if (body.empty()) return "200 empty";
    if (body.starts_with("static=")) return "200 " + body;
    std::string script, query;
    size_t at = body.find("script=");
    if (at != std::string::npos) script = body.substr(at + 7, body.find('\n', at) - at - 7);
    at = body.find("query=");
    if (at != std::string::npos) query = body.substr(at + 6, body.find('\n', at) - at - 6);
    return "200 script=" + Relative(script, doc) + " query=" + query;
}

// The module's side: the request after the hook, served as the server would.
std::string ModuleOutcome(TestHost& host, const Request& r, const std::string& doc) {
    TestRequest t;
    t.info.path = r.path;
    t.info.query = r.query;
    t.info.document_root = doc;
    t.info.headers = {{"Host", "alpha"}};
    t.extra_vars = {{"HTTP_HOST", "alpha"}, {"REQUEST_URI", r.path}, {"QUERY_STRING", r.query}};
    for (const auto& [name, value] : r.headers) {
        t.info.headers.emplace_back(name, value);
        std::string var = "HTTP_";
        for (char c : name) var += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        t.extra_vars.emplace_back(var, value);
    }
    Response response;
    const korva::host::Variables vars = host.VariablesAfterHooks(t, &response);
    if (response.finished) return Outcome(response.status, response.Header("Location"), response.body, doc);
    const std::string* uri = vars.Find("REQUEST_URI");
    std::string file = *vars.Find("PATH_TRANSLATED");
    std::error_code ec;
    if (fs::is_directory(file, ec) && uri && uri->substr(0, uri->find('?')).ends_with("/")) file += "index.html";
    if (!fs::is_regular_file(file, ec)) return "404";
    if (file.ends_with(".php"))
        return "200 script=" + Relative(file, doc) + " query=" + *vars.Find("QUERY_STRING");
    std::ifstream in(file, std::ios::binary);
    return Outcome(200, "", std::string(std::istreambuf_iterator<char>(in), {}), doc);
}

// The rules as Apache reads them in the document root's directory context.
std::string ForApache(const std::string& rules) {
    std::string out;
    size_t start = 0;
    while (start <= rules.size()) {
        size_t end = rules.find('\n', start);
        if (end == std::string::npos) end = rules.size();
        std::string line = rules.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("RewriteRule ")) {
            const size_t pattern = line.find_first_not_of(' ', 12);
            size_t at = pattern;
            if (line[at] == '!') ++at;
            if (line.compare(at, 2, "^/") == 0 && line.size() > at + 2 && std::string("?*+{").find(line[at + 2]) == std::string::npos)
                line.erase(at + 1, 1);
        }
        out += "  " + line + "\n";
    }
    return out;
}

class Apache {
public:
    Apache(const Site& site, const std::string& rules) : port_(korva::testing::FreePort()) {
        const std::string dir = site.root() + "/apache";
        fs::create_directories(dir);
        const bool root = ::geteuid() == 0;
        std::string conf = "ServerRoot \"" + dir + "\"\nDefaultRuntimeDir \"" + dir + "\"\n" +
                           "PidFile \"" + dir + "/httpd.pid\"\nErrorLog \"" + dir + "/error.log\"\nLogLevel warn\n" +
                           "Listen 127.0.0.1:" + std::to_string(port_) + "\nServerName alpha\n" +
                           (root ? "User nobody\nGroup nogroup\n" : "");
        for (const char* module : {"mpm_prefork", "authz_core", "rewrite", "cgi", "mime", "dir"})
            conf += std::string("LoadModule ") + module + "_module " + kModules + "/mod_" + module + ".so\n";
        conf += "TypesConfig /dev/null\nDocumentRoot \"" + site.doc() + "\"\n<Directory \"" + site.doc() +
                "\">\n  Options +FollowSymLinks +ExecCGI\n  AllowOverride None\n  Require all granted\n"
                "  AddHandler cgi-script .php\n  DirectoryIndex index.html\n  RewriteEngine On\n" +
                ForApache(rules) + "</Directory>\n";
        korva::testing::WriteFile(dir + "/httpd.conf", conf);
        error_log_ = dir + "/error.log";
        const std::string config = dir + "/httpd.conf";
        const char* argv[] = {kApache, "-X", "-f", config.c_str(), nullptr};
        if (posix_spawn(&pid_, kApache, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        for (int i = 0; i < 200 && pid_ > 0 && !korva::testing::Listening(port_); ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Apache() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool running() const { return pid_ > 0 && korva::testing::Listening(port_); }
    std::string log() const { return korva::testing::ReadFile(error_log_); }

    std::string Outcome(const Request& r, const std::string& doc) const {
        std::string request = "GET " + r.path + (r.query.empty() ? "" : "?" + r.query) + " HTTP/1.0\r\nHost: alpha\r\n";
        for (const auto& [name, value] : r.headers) request += name + ": " + value + "\r\n";
        const std::string answer = korva::testing::Raw(port_, request + "\r\n");
        const size_t head_end = answer.find("\r\n\r\n");
        const std::string head = answer.substr(0, head_end);
        const std::string body = head_end == std::string::npos ? "" : answer.substr(head_end + 4);
        std::string location;
        if (size_t at = head.find("\r\nLocation: "); at != std::string::npos) {
            location = head.substr(at + 12, head.find("\r\n", at + 12) - at - 12);
            // Apache's own scheme and host in front of a local path.
            for (const std::string& own : {std::string("http://alpha:") + std::to_string(port_), std::string("http://alpha")})
                if (location.starts_with(own + "/")) location.erase(0, own.size());
        }
        return ::Outcome(korva::testing::StatusOf(answer), location, body, doc);
    }

private:
    int port_;
    pid_t pid_ = 0;
    std::string error_log_;
};

void PrintTo(const RuleSet& set, std::ostream* os) { *os << set.name; }

class ApacheCompare : public ::testing::TestWithParam<RuleSet> {};

TEST_P(ApacheCompare, SameOutcome) {
    if (::access(kApache, X_OK) != 0 || !fs::exists(std::string(kModules) + "/mod_rewrite.so"))
        GTEST_SKIP() << "Apache 2.4 (apache2-bin) is not installed";
    const RuleSet& set = GetParam();
    const Site site;
    const std::string plugins = site.root() + "/plugins";
    korva::testing::WriteFile(plugins + "/Rewrite.ini", "BeginRewrite alpha\n" + set.rules + "\nEndRewrite\n");
    TestHost host;
    ::testing::internal::CaptureStderr();
    ASSERT_NE(host.Load(TestHost::PluginPath("korva_rewrite"), plugins), nullptr);
    ::testing::internal::GetCapturedStderr();

    Apache apache(site, set.rules);
    ASSERT_TRUE(apache.running()) << apache.log();
    for (const Request& r : set.requests) {
        const std::string target = r.path + (r.query.empty() ? "" : "?" + r.query);
        EXPECT_EQ(ModuleOutcome(host, r, site.doc()), apache.Outcome(r, site.doc())) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrite, ApacheCompare, ::testing::ValuesIn(kRuleSets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
