#include "plugins/fastcgi/params.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>

namespace korva::fcgi {

namespace {

// Each "NAME:value" line of ALL_HTTP as name and value; false once `visit` is.
template <typename Visit>
bool VisitAllHttp(std::string_view all_http, const Visit& visit) {
    for (;;) {
        std::size_t lf = all_http.find('\n');
        if (lf == std::string_view::npos) return true;
        std::string_view line = all_http.substr(0, lf);
        all_http.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!visit(line.substr(0, colon), line.substr(colon + 1))) return false;
    }
}

}  // namespace

std::vector<std::string> AllHttpEntries(std::string_view all_http) {
    std::vector<std::string> entries;
    VisitAllHttp(all_http, [&](std::string_view name, std::string_view value) {
        entries.push_back(std::string(name) + "=" + std::string(value));
        return true;
    });
    return entries;
}

uint64_t ParseContentLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// "NAME=value" in one allocation.
std::string Entry(std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    return entry;
}

}  // namespace

const char* const kEnvironmentNames[] = {
    "ALL_HTTP",        "REQUEST_METHOD",  "QUERY_STRING", "PATH_TRANSLATED", "CONTENT_TYPE", "UNENCODED_URL",
    "REQUEST_URI",     "SCRIPT_FILENAME", "HTTPS",        "INSTANCE_ID",     "REMOTE_PORT",  "REMOTE_ADDR",
    "REMOTE_HOST",     "SCRIPT_NAME",     "SERVER_NAME",  "SERVER_PORT",     "LOCAL_PORT",   "SERVER_PROTOCOL",
    "SERVER_SOFTWARE", "URL",             "SERVER_ADMIN", "SERVER_ADDR",     "LOCAL_ADDR",   "PATH_INFO",
    "REDIRECT_URL",    "REDIRECT_STATUS", "SSL_PROTOCOL", "SSL_CIPHER",   "DOCUMENT_ROOT",
};
static_assert(std::size(kEnvironmentNames) == kEnvironmentNameCount);

namespace {

constexpr EnvironmentName kStandard[] = {
    kRequestUri, kScriptFilename, kHttps, kInstanceId, kQueryString, kRemotePort, kRemoteAddr,
    kRemoteHost, kScriptName, kServerName, kServerPort, kLocalPort, kServerProtocol, kServerSoftware,
    kUrl, kServerAdmin, kServerAddr, kLocalAddr,
    // What front controllers and path-info scripts need, as Apache and
    // nginx pass it.
    kPathInfo, kRedirectUrl, kRedirectStatus, kSslProtocol, kSslCipher,
};

// Whether an HTTPS value means TLS: set, and not "off" in any case.
bool MeansTls(std::optional<std::string_view> https) {
    if (!https || https->empty()) return false;
    return !(https->size() == 3 && std::tolower(static_cast<unsigned char>((*https)[0])) == 'o' &&
             std::tolower(static_cast<unsigned char>((*https)[1])) == 'f' &&
             std::tolower(static_cast<unsigned char>((*https)[2])) == 'f');
}

}  // namespace

bool ValidVariableName(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> BuildEnvironment(const VariableLookup& lookup, uint64_t content_length,
                                          const ApplicationPairs& pairs) {
    std::vector<std::string> env;
    env.reserve(40 + pairs.size());
    VisitEnvironment(
        lookup, content_length,
        [&](std::string_view name, std::string_view value) {
            env.push_back(Entry(name, value));
            return true;
        },
        pairs);
    return env;
}

bool VisitEnvironment(const VariableLookup& lookup, uint64_t content_length, const EnvironmentVisitor& visit,
                      const ApplicationPairs& pairs) {
    // The names sent, kept only when application pairs are to be held
    // against them (a request without any pays nothing).
    std::vector<std::string_view> sent;
    if (!pairs.empty()) sent.reserve(48);
    auto send = [&](std::string_view name, std::string_view value) {
        if (!pairs.empty()) sent.push_back(name);
        return visit(name, value);
    };

    // A pair may say HTTPS where the connection is not TLS (the last one
    // set, as the application would take it).
    const std::optional<std::string_view> host_https = lookup(kHttps);
    std::optional<std::string_view> https = host_https;
    bool https_from_pair = false;
    if (!MeansTls(host_https)) {
        for (const auto& [name, value] : pairs) {
            if (name == "HTTPS") {
                https = value;
                https_from_pair = true;
            }
        }
    }

    if (auto all_http = lookup(kAllHttp))
        if (!VisitAllHttp(*all_http, send)) return false;

    for (EnvironmentName name : {kRequestMethod, kQueryString, kPathTranslated})
        if (auto value = lookup(name))
            if (!send(kEnvironmentNames[name], *value)) return false;
    if (!send("CONTENT_LENGTH", std::to_string(content_length))) return false;
    if (auto value = lookup(kContentType))
        if (!send("CONTENT_TYPE", *value)) return false;

    for (EnvironmentName name : kStandard) {
        if (name == kHttps && https_from_pair) continue;
        // Applications see the URI the client asked for, not the one a
        // rewrite rule routed by (a front controller dispatches on it).
        auto value = name == kRequestUri ? lookup(kUnencodedUrl) : std::nullopt;
        if (!value || value->empty()) value = lookup(name);
        if (value && !value->empty() && !send(kEnvironmentNames[name], *value)) return false;
    }
    // As nginx's fastcgi_params and Apache give them (installers look for
    // DOCUMENT_ROOT; frameworks build absolute URLs from REQUEST_SCHEME).
    if (auto value = lookup(kDocumentRoot); value && !value->empty())
        if (!send("DOCUMENT_ROOT", *value)) return false;
    if (!send("REQUEST_SCHEME", MeansTls(https) ? "https" : "http")) return false;
    if (!send("GATEWAY_INTERFACE", "CGI/1.1")) return false;

    for (const auto& [name, value] : pairs) {
        if (!ValidVariableName(name)) continue;
        if (name == "HTTPS" && https_from_pair) {
            if (!visit(name, value)) return false;
            continue;
        }
        if (std::find(sent.begin(), sent.end(), name) != sent.end()) continue;
        if (!visit(name, value)) return false;
    }
    return true;
}

}  // namespace korva::fcgi
