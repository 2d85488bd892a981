// The request variables a host hands to modules (CGI names plus ALL_HTTP and
// the Korva extras), built the same way by korvad and the in-memory host.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/host.h"

namespace korva::host {

struct RequestInfo {
    std::string method = "GET";
    std::string path = "/";      // request path as sent, without the query
    std::string query;           // without the '?'
    std::string protocol = "HTTP/1.1";
    HeaderList headers;          // request headers as received, in order
    std::string remote_addr = "127.0.0.1";
    std::string remote_port = "0";
    const Listener* listener = nullptr;
    std::string local_addr;      // address the connection arrived on; empty: the listener's
    std::string local_port;
    std::string document_root;   // the site's doc_root, no trailing separator
    std::string physical_path;   // file the path maps to; empty: document_root + decoded path
    int instance_id = 1;
    std::string server_admin;
    bool https = false;
    std::string tls_protocol;    // with https: "TLSv1.3", ...
    std::string tls_cipher;      // with https: the suite's OpenSSL name
    std::optional<uint64_t> content_length;  // body length when known
};

// HTTP_* for every header ('-' -> '_', upper case), ALL_HTTP as "NAME:value\r\n"
// lines, and the standard names (REQUEST_METHOD, REQUEST_URI, URL, SCRIPT_NAME,
// QUERY_STRING, PATH_TRANSLATED, SCRIPT_FILENAME, DOCUMENT_ROOT, CONTENT_LENGTH,
// CONTENT_TYPE, SERVER_*, LOCAL_*, REMOTE_*, INSTANCE_ID, HTTPS, ...).
Variables BuildVariables(const RequestInfo& info, std::string_view server_software);

// Percent-decodes a request path. Returns nothing for an encoded NUL or a
// malformed escape, so callers can refuse the request.
std::optional<std::string> DecodePath(std::string_view path);

// Whether a decoded path stays inside its root: no ".." segment climbs above it.
bool PathStaysInside(std::string_view decoded_path);

}  // namespace korva::host
