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
    kRedirectUrl, kRedirectStatus, kSslProtocol, kSslCipher, kDocumentRoot, kEnvironmentNameCount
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

// A request's application environment: the site's own pairs, then those
// modules set on the request (a rewrite rule's E=), in the host's order.
using ApplicationPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Whether `name` can be an environment variable's name: not empty, no '='
// and no NUL.
bool ValidVariableName(std::string_view name);

// The environment list in its fixed order: the ALL_HTTP entries, the method,
// query string and translated path when known (even empty), CONTENT_LENGTH
// always, CONTENT_TYPE when known, then the standard names when known and not
// empty (QUERY_STRING therefore twice when it is not empty), DOCUMENT_ROOT
// when known and not empty, REQUEST_SCHEME and GATEWAY_INTERFACE always.
//
// Then the application pairs with valid names. As Apache's CGI variables win
// over SetEnv and E=, a pair whose name is already in the list is left out,
// except HTTPS on a request that is not over TLS: an application behind a
// proxy that ended TLS is told so (HTTPS=on) instead of the host's "off", and
// its REQUEST_SCHEME follows that.
std::vector<std::string> BuildEnvironment(const VariableLookup& lookup, uint64_t content_length,
                                          const ApplicationPairs& pairs = {});

// The same list pair by pair, each as name and value; stops when `visit`
// returns false, and then returns false itself.
using EnvironmentVisitor = std::function<bool(std::string_view name, std::string_view value)>;
bool VisitEnvironment(const VariableLookup& lookup, uint64_t content_length, const EnvironmentVisitor& visit,
                      const ApplicationPairs& pairs = {});

}  // namespace korva::fcgi
