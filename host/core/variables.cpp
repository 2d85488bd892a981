#include "host/core/variables.h"

#include <cctype>

namespace korva::host {
namespace {

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}


// "X-Forwarded-For" -> "HTTP_X_FORWARDED_FOR". Only names of letters, digits
// and '-' become variables: with '_' or any other character allowed, a client
// could make a header fold into the variable of another ("X-Remote-User!" or
// "X_Remote_User" into HTTP_X_REMOTE_USER), which a proxy in front may have set.
// "Proxy" never passes (httpoxy: CGI programs take HTTP_PROXY for their own
// outgoing proxy). Empty for a name that is kept out.
std::string HeaderVariableName(std::string_view header) {
    if (header.empty() || EqualsNoCaseAscii(header, "Proxy")) return {};
    std::string name = "HTTP_";
    for (char c : header) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '-') {
            name += '_';
        } else if (u < 0x80 && std::isalnum(u)) {
            name += static_cast<char>(std::toupper(u));
        } else {
            return {};
        }
    }
    return name;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\0') return std::nullopt;
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        int hi = HexValue(path[i + 1]);
        int lo = HexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') return std::nullopt;
        out += decoded;
        i += 2;
    }
    return out;
}

bool PathStaysInside(std::string_view path) {
    int depth = 0;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(i, end - i);
        if (segment == "..") {
            if (--depth < 0) return false;
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        i = end + 1;
    }
    return true;
}

Variables BuildVariables(const RequestInfo& info, std::string_view server_software) {
    Variables v;
    v.Reserve(info.headers.size() + 26);
    std::string all_http;
    std::string host_header;
    std::string content_type;
    bool has_content_type = false;
    for (const auto& [name, value] : info.headers) {
        std::string var = HeaderVariableName(name);
        if (var.empty()) continue;
        if (const std::string* existing = v.Find(var)) {
            v.Set(var, *existing + ", " + value);
        } else {
            v.Set(var, value);
        }
        if (EqualsNoCase(name, "Host") && host_header.empty()) host_header = value;
        if (EqualsNoCase(name, "Content-Type") && !has_content_type) {
            content_type = value;
            has_content_type = true;
        }
    }
    for (const auto& [name, value] : v.items()) {
        all_http += name;
        all_http += ':';
        all_http += value;
        all_http += "\r\n";
    }
    // Only HTTP_* names so far, none of which is a standard name: these are new.
    v.Append("ALL_HTTP", all_http);

    std::string physical = info.physical_path;
    if (physical.empty()) {
        auto decoded = DecodePath(info.path);
        physical = info.document_root + (decoded ? *decoded : info.path);
    }
    std::string server_name = host_header;
    if (!server_name.empty() && server_name.front() == '[') {
        std::size_t close = server_name.find(']');
        if (close != std::string::npos) server_name.resize(close + 1);
    } else if (std::size_t colon = server_name.rfind(':'); colon != std::string::npos) {
        server_name.resize(colon);
    }
    std::string listener_addr = info.listener ? info.listener->address : std::string();
    std::string listener_port = info.listener ? info.listener->port : std::string();
    std::string local_addr = info.local_addr.empty() ? listener_addr : info.local_addr;
    std::string local_port = info.local_port.empty() ? listener_port : info.local_port;
    if (server_name.empty()) server_name = local_addr;

    // As CGI servers give it: the path, then '?' and the query when there is
    // one. UNENCODED_URL keeps what the client asked for through any rewrite.
    std::string request_uri = info.query.empty() ? info.path : info.path + "?" + info.query;
    v.Append("REQUEST_METHOD", info.method);
    v.Append("REQUEST_URI", request_uri);
    v.Append("UNENCODED_URL", request_uri);
    // The script's name decoded, as CGI defines it (and as modules compare
    // extensions: "/info.ph%70" is info.php).
    const auto decoded_path = DecodePath(info.path);
    v.Append("URL", decoded_path ? *decoded_path : info.path);
    v.Append("SCRIPT_NAME", decoded_path ? *decoded_path : info.path);
    v.Append("QUERY_STRING", info.query);
    v.Append("DOCUMENT_ROOT", info.document_root);
    v.Append("PATH_TRANSLATED", physical);
    v.Append("SCRIPT_FILENAME", physical);
    v.Append("CONTENT_LENGTH", std::to_string(info.content_length.value_or(0)));
    if (has_content_type) v.Append("CONTENT_TYPE", content_type);
    v.Append("SERVER_PROTOCOL", info.protocol);
    v.Append("SERVER_SOFTWARE", server_software);
    v.Append("SERVER_ADMIN", info.server_admin);
    v.Append("SERVER_NAME", server_name);
    v.Append("SERVER_ADDR", local_addr);
    v.Append("SERVER_PORT", local_port);
    v.Append("LOCAL_ADDR", local_addr);
    v.Append("LOCAL_PORT", local_port);
    v.Append("REMOTE_ADDR", info.remote_addr);
    v.Append("REMOTE_HOST", info.remote_addr);
    v.Append("REMOTE_PORT", info.remote_port);
    v.Append("INSTANCE_ID", std::to_string(info.instance_id));
    v.Append("HTTPS", info.https ? "on" : "off");
    if (info.https) {
        // As Apache's mod_ssl names them.
        v.Append("SSL_PROTOCOL", info.tls_protocol);
        v.Append("SSL_CIPHER", info.tls_cipher);
    }
    v.Append("GATEWAY_INTERFACE", "CGI/1.1");
    return v;
}

}  // namespace korva::host
