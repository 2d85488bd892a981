// The CGI environment a request hands to its FastCGI application (the content
// of FCGI_PARAMS), built from the host's variables. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::fcgi {

// Every name the environment is built from, in a fixed order: a lookup is
// asked for kEnvironmentNames[name] by its index.
enum EnvironmentName : std::size_t {
    kAllHttp, kRequestMethod, kQueryString, kPathTranslated, kContentType, kUnencodedUrl,
    kRequestUri, kScriptFilename, kHttps, kInstanceId, kRemotePort, kRemoteAddr,
    kRemoteHost, kScriptName, kServerName, kServerPort, kLocalPort, kServerProtocol,
    kServerSoftware, kUrl, kServerAdmin, kServerAddr, kLocalAddr, kPathInfo,
    kRedirectUrl, kRedirectStatus, kSslProtocol, kSslCipher, kEnvironmentNameCount
};
extern const char* const kEnvironmentNames[];

// The variable kEnvironmentNames[index] as the host returns it, or nothing
// when the host does not know it. The value stays valid until the environment
// is built or visited.
using VariableLookup = std::function<std::optional<std::string_view>(std::size_t index)>;

// ALL_HTTP's "NAME:value" lines (each ending in LF, a CR before it dropped)
// as "NAME=value" entries; a line without ':' and a last line without LF are
// left out.
std::vector<std::string> AllHttpEntries(std::string_view all_http);

// CONTENT_LENGTH as an unsigned decimal number: leading blanks skipped, no
// digits gives 0, a value beyond 64 bits saturates.
uint64_t ParseContentLength(std::string_view text);

// The environment list in its fixed order: the ALL_HTTP entries, the method,
// query string and translated path when known (even empty), CONTENT_LENGTH
// always, CONTENT_TYPE when known, then the standard names when known and not
// empty (QUERY_STRING therefore twice when it is not empty).
std::vector<std::string> BuildEnvironment(const VariableLookup& lookup, uint64_t content_length);

// The same list pair by pair, each as name and value; stops when `visit`
// returns false, and then returns false itself.
using EnvironmentVisitor = std::function<bool(std::string_view name, std::string_view value)>;
bool VisitEnvironment(const VariableLookup& lookup, uint64_t content_length, const EnvironmentVisitor& visit);

}  // namespace korva::fcgi
