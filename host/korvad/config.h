// The server's configuration, read once at start from Config/Korva.ini,
// Config/MimeTypes.ini and Hosts/*.ini under the server root, then immutable:
// serving threads read it without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korva::korvad {

struct Settings {
    int max_conn = 30000;
    uint64_t limit_body_bytes = 8192ull * 1024;  // LimitBodySize is in KB
    bool write_access_log = true;
    bool enable_gzip = true;  // gzip for text answers and precompressed .gz siblings
    bool directory_listing = true;
    std::string server_admin;
    // Path segments refused beside the built-in list (HiddenSegments, a comma list).
    std::vector<std::string> hidden_segments;
    // Threads that run the connections (IoThreads); 0: one per core.
    int io_threads = 0;
    // Most threads that run request hooks and modules at once (MaxWorkers).
    int max_workers = 1024;
    // Seconds a module's answer may go without a byte before the request is
    // given up (ModuleTimeout), and the most a request may take in all,
    // however its answer moves (ModuleTotalTimeout; 0: no such limit).
    int module_timeout = 120;
    int module_total_timeout = 0;
    // Request bodies on disk under Temp/, all together (SpoolLimit, in MB).
    uint64_t spool_limit_bytes = 1024ull << 20;
};

struct PluginEntry {
    std::string name;  // handler-map name
    std::string path;  // absolute: a relative path is taken from the server root
};

struct Site {
    std::string name;  // file name without ".ini"
    int instance_id = 0;  // 1-based position among Hosts/*.ini in file-name order
    std::string authority;
    std::string bind_ip;
    int bind_port = 0;
    std::string doc_root;  // absolute, without a trailing '/'
    std::vector<std::string> default_pages;
    bool exec = false;  // run_level "exec": plugins may handle its files
    bool use_ssl = false;     // served over TLS with the certificate named below
    std::string ssl_section;  // a certificate name from [SSL]
    // [Environment]: pairs its applications see beside the CGI variables.
    std::vector<std::pair<std::string, std::string>> environment;
};

// A certificate as [SSL] and its section name it; paths absolute.
struct Certificate {
    std::string file;  // the server's certificate (PEM)
    std::string ca;    // the chain that goes with it (PEM)
    std::string key_file;
    std::string key_password;
};

struct Config {
    std::string root;
    Settings settings;
    std::vector<PluginEntry> plugins;  // [Plugins] Enabled, in list order
    std::unordered_map<std::string, std::string> handlers;  // lower-case extension -> name
    std::unordered_map<std::string, std::string> mime;      // lower-case extension -> type
    std::vector<Site> sites;       // usable sites, file-name order
    // [SSL] Enabled members with their sections; a member without a section
    // is kept with empty paths, so that the site that names it can say so.
    std::unordered_map<std::string, Certificate> certificates;
    std::vector<std::string> problems;  // what was skipped and why, for the log

    // Reads everything under `root`; never fails: what cannot be used is
    // skipped and described in `problems`.
    static Config Load(const std::string& root);

    // The handler-map name for a file extension (no dot), or null.
    const std::string* HandlerFor(std::string_view extension) const;
    // The MIME type for a file extension, application/octet-stream when unknown.
    std::string MimeType(std::string_view extension) const;
};

// A comma list: split at ',' only; an empty tail after the last comma is no member.
std::vector<std::string> SplitCommaList(std::string_view value);

// Host-header matching: '*' any run, '?' one character, ASCII case ignored.
bool MatchAuthority(std::string_view pattern, std::string_view host);

// The host name of a Host header: port and IPv6 brackets' port removed.
std::string_view HostName(std::string_view host_header);

// Whether a site's authority answers a Host header (or a TLS server name):
// their names compared by MatchAuthority, each without its port and without
// the trailing dot of a fully qualified name. The authority may carry the
// port as a Host header does ("beta.test:8443"); the listener has chosen the
// port already.
bool AuthorityAnswers(std::string_view authority, std::string_view host_header);

// The extension of the last path segment (no dot), empty when it has none.
std::string_view Extension(std::string_view path);

}  // namespace korva::korvad
