#include "host/korvad/config.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "platform/profile.h"
#include "platform/strings.h"

namespace korva::korvad {
namespace {

namespace profile = platform::profile;

// A missing key defaults to "True"; any value other than TRUE in some case is false, so "true" is
// on while "1", "yes" and a present but empty value are off.
bool Switch(const std::string& file, std::string_view key) {
    std::string value = profile::GetString(file, "Settings", key, "True");
    return platform::EqualsNoCase(value, "TRUE");
}

// Empty stays empty, so an unset certificate path does not become the root itself; absolute paths
// are kept; leading "./" pieces are dropped, e.g. root "/srv/k" with "./Plugins/a.so" gives
// "/srv/k/Plugins/a.so".
std::string Absolute(const std::string& root, const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::string p = path;
    while (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    return root + "/" + p;
}

// Keeps at least one character, so "/" stays "/" while "/srv/k//" becomes "/srv/k".
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Names longer than four characters ending in ".ini" in any case; sorted so that instance_id
// follows file-name order; a directory that cannot be opened gives no sites.
std::vector<std::string> SiteFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && platform::EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".ini"))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Members are not trimmed, so " b" keeps its space, and empty members are kept for callers to
// report: "a,,b" gives "a", "", "b" while "a," gives just "a".
std::vector<std::string> SplitCommaList(std::string_view value) {
    std::vector<std::string> members;
    if (value.empty()) return members;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) {
            if (start < value.size()) members.emplace_back(value.substr(start));
            break;
        }
        members.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    return members;
}

// Glob matching in one pass: a '*' records itself and the host position; on a mismatch, the
// pattern goes back to just after the last '*' and the host resumes one character further than
// before. E.g. "a*b*c" against "aXXbYYc": the first star absorbs "XX", the second "YY", and "c"
// matches. An empty pattern matches only an empty host.
bool MatchAuthority(std::string_view pattern, std::string_view host) {
    // Iterative glob with one back-tracking point per '*'.
    std::size_t p = 0, h = 0, star = std::string_view::npos, mark = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = h;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' ||
                    platform::AsciiLower(static_cast<unsigned char>(pattern[p])) ==
                        platform::AsciiLower(static_cast<unsigned char>(host[h])))) {
            ++p;
            ++h;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            h = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A bracketed IPv6 literal keeps its brackets and loses what follows ("[::1]:8080" gives "[::1]");
// an unclosed bracket is returned whole. Otherwise the cut is at the first colon
// ("example.com:8080" gives "example.com").
std::string_view HostName(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    std::size_t colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Both sides lose their port and one trailing dot before the glob match, so an authority
// "example.test" answers the Host "example.test.:443".
bool AuthorityAnswers(std::string_view authority, std::string_view host_header) {
    auto name = [](std::string_view host) {
        host = HostName(host);
        if (!host.empty() && host.back() == '.') host.remove_suffix(1);
        return host;
    };
    return MatchAuthority(name(authority), name(host_header));
}

// Only the last segment is searched, and from its last dot: "/a.b/c" gives "", "x.tar.gz" gives
// "gz", and "file." gives an empty extension.
std::string_view Extension(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);
}

Config Config::Load(const std::string& root_in) {
    Config c;
    // Trimmed first so that joining with "/Config/..." never doubles the slash when the root is
    // passed as "dir/".
    c.root = WithoutTrailingSlash(root_in);
    const std::string ini = c.root + "/Config/Korva.ini";

    Settings& s = c.settings;
    s.max_conn = profile::GetInt(ini, "Settings", "MaxConn", 30000);
    if (s.max_conn <= 0) s.max_conn = 30000;
    int limit = profile::GetInt(ini, "Settings", "LimitBodySize", 8192);
    if (limit <= 0) limit = 8192;
    // KB to bytes in 64 bits: the default 8192 gives 8388608 bytes.
    s.limit_body_bytes = static_cast<uint64_t>(limit) * 1024;
    s.write_access_log = Switch(ini, "WriteAccessLog");
    s.enable_gzip = Switch(ini, "EnableGZIP");
    s.directory_listing = Switch(ini, "DirectoryListing");
    s.server_admin = profile::GetString(ini, "Settings", "ServerAdmin", "admin@localhost (please set ServerAdmin)");
    s.hidden_segments = SplitCommaList(profile::GetString(ini, "Settings", "HiddenSegments", ""));
    // IoThreads is held to 0..64; 0 keeps its meaning of one thread per core.
    s.io_threads = std::clamp(profile::GetInt(ini, "Settings", "IoThreads", 0), 0, 64);
    s.max_workers = profile::GetInt(ini, "Settings", "MaxWorkers", 1024);
    if (s.max_workers <= 0) s.max_workers = 1024;
    s.module_timeout = profile::GetInt(ini, "Settings", "ModuleTimeout", 120);
    if (s.module_timeout <= 0) s.module_timeout = 120;
    // A negative value becomes 0, which means no total limit.
    s.module_total_timeout = std::max(profile::GetInt(ini, "Settings", "ModuleTotalTimeout", 0), 0);
    int spool_limit = profile::GetInt(ini, "Settings", "SpoolLimit", 1024);
    if (spool_limit <= 0) spool_limit = 1024;
    // MB to bytes: the default 1024 gives 1 GiB.
    s.spool_limit_bytes = static_cast<uint64_t>(spool_limit) << 20;

    // An empty member (from "a,,b") and a name without a library line each add one problem; the
    // empty name is reported as "".
    for (const std::string& name : SplitCommaList(profile::GetString(ini, "Plugins", "Enabled", ""))) {
        std::string path = name.empty() ? std::string() : profile::GetString(ini, "Plugins", name, "");
        if (path.empty()) {
            c.problems.push_back("Config/Korva.ini [Plugins]: no library for the enabled plugin \"" + name + "\"");
            continue;
        }
        c.plugins.push_back({name, Absolute(c.root, path)});
    }

    for (const std::string& ext : SplitCommaList(profile::GetString(ini, "HandlerMap", "Enabled", ""))) {
        std::string handler = ext.empty() ? std::string() : profile::GetString(ini, "HandlerMap", ext, "");
        if (handler.empty()) {
            c.problems.push_back("Config/Korva.ini [HandlerMap]: no plugin for the extension \"" + ext + "\"");
            continue;
        }
        // emplace never overwrites, so a later mapping of the same extension is ignored; the key
        // is lower-cased so that "PHP" in the file answers a lookup for "php".
        c.handlers.emplace(platform::AsciiLowered(ext), handler);  // the first mapping of an extension wins
    }

    // Keys are lower-cased like the handler map; an entry with an empty extension or type is
    // dropped without a problem.
    for (const auto& [ext, type] : profile::Section(c.root + "/Config/MimeTypes.ini", "MimeTypes")) {
        if (!ext.empty() && !type.empty()) c.mime.emplace(platform::AsciiLowered(ext), type);
    }

    for (const std::string& name : SplitCommaList(profile::GetString(ini, "SSL", "Enabled", ""))) {
        // A repeated or empty name is skipped, so each certificate is read once.
        if (name.empty() || c.certificates.count(name)) continue;
        Certificate& cert = c.certificates[name];
        // A key that is missing stays an empty path, since Absolute leaves "" alone.
        cert.file = Absolute(c.root, profile::GetString(ini, name, "File", ""));
        cert.ca = Absolute(c.root, profile::GetString(ini, name, "CA", ""));
        cert.key_file = Absolute(c.root, profile::GetString(ini, name, "KeyFile", ""));
        cert.key_password = profile::GetString(ini, name, "KeyPassword", "");
    }

    const std::string hosts = c.root + "/Hosts";
    // Counts every .ini file, even those skipped below, so a site's instance_id stays tied to its
    // file's place in the order.
    int position = 0;
    for (const std::string& file_name : SiteFiles(hosts)) {
        ++position;
        const std::string file = hosts + "/" + file_name;
        Site site;
        // SiteFiles guarantees the ".ini" suffix, so dropping four characters leaves the bare
        // name.
        site.name = file_name.substr(0, file_name.size() - 4);
        site.instance_id = position;
        site.authority = profile::GetString(file, "VirtualHost", "authority", "");
        site.bind_ip = profile::GetString(file, "VirtualHost", "bind_ip", "");
        site.bind_port = profile::GetInt(file, "VirtualHost", "bind_port", 0);
        site.doc_root = profile::GetString(file, "VirtualHost", "doc_root", "");
        site.default_pages = SplitCommaList(profile::GetString(file, "VirtualHost", "default_pages", ""));
        // Only "exec" in any case turns execution on; any other run_level is treated as static.
        site.exec = platform::EqualsNoCase(profile::GetString(file, "VirtualHost", "run_level", "static"), "exec");
        // use_ssl is on only for exactly 1.
        site.use_ssl = profile::GetInt(file, "VirtualHost", "use_ssl", 0) == 1;
        site.ssl_section = profile::GetString(file, "VirtualHost", "ssl_section", "");
        // Only the first missing field is named, in the order authority, bind_ip, doc_root.
        std::string missing = site.authority.empty() ? "authority"
                              : site.bind_ip.empty() ? "bind_ip"
                              : site.doc_root.empty() ? "doc_root"
                                                      : "";
        if (!missing.empty()) {
            c.problems.push_back("Hosts/" + file_name + ": no " + missing + "; the site is not served");
            continue;
        }
        if (site.bind_port <= 0 || site.bind_port > 65535) {
            c.problems.push_back("Hosts/" + file_name + ": bind_port is not a port; the site is not served");
            continue;
        }
        for (auto& [name, value] : profile::Section(file, "Environment")) {
            // A name an environment cannot carry would reach the application
            // as some other variable, or not at all.
            if (name.empty() || name.find_first_of("=\0", 0, 2) != std::string::npos) {
                c.problems.push_back("Hosts/" + file_name + " [Environment]: \"" + name +
                                     "\" is not a variable name; left out");
                continue;
            }
            site.environment.emplace_back(std::move(name), std::move(value));
        }
        // Done after the checks, so a relative doc_root is taken from the server root only for
        // sites that are served.
        site.doc_root = WithoutTrailingSlash(Absolute(c.root, site.doc_root));
        c.sites.push_back(std::move(site));
    }
    return c;
}

const std::string* Config::HandlerFor(std::string_view extension) const {
    // An empty extension gives null without a lookup; the key is lower-cased to match how the map
    // was filled.
    if (extension.empty()) return nullptr;
    auto it = handlers.find(platform::AsciiLowered(extension));
    return it == handlers.end() ? nullptr : &it->second;
}

// The type is returned by value; unknown extensions, including the empty one, fall back to
// application/octet-stream.
std::string Config::MimeType(std::string_view extension) const {
    auto it = mime.find(platform::AsciiLowered(extension));
    return it == mime.end() ? "application/octet-stream" : it->second;
}

}  // namespace korva::korvad
