// Applying the rule set to one request. The evaluator keeps no state between
// calls and only reads the RuleSet, so it may run on many threads at once;
// everything it needs from the host comes through a RequestContext, which
// belongs to the calling request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/rewrite/rules.h"

namespace korva::rewrite {

// Bounds of the texts a request works with.
inline constexpr size_t kValueCapacity = 4096;      // variable buffer, with its NUL
inline constexpr size_t kResultMax = 10239;         // substitution result, without NUL
// A %{NAME} reference whose value would make the text grow past this stays
// unexpanded, so that a rule cannot turn one request into gigabytes.
inline constexpr size_t kExpandedMax = 1 << 20;

// Fixed response texts (UTF-8).
inline constexpr const char kForbiddenFragment[] = "<li>您无权访问此资源。</li>";
inline constexpr const char kGoneFragment[] = "<li>您请求的资源已经永久失效。</li>";
inline constexpr const char kPermanentHead[] = "Status: 301 Moved Permanently\r\nLocation: ";
inline constexpr const char kFoundHead[] = "Status: 302 Found\r\nLocation: ";

// The file tests of conditions.
enum class FileTest { kRegular, kNonEmpty, kDirectory, kLink, kExecutable };

// One service call the evaluator makes.
struct HostCall {
    enum class Kind { kSetValue, kSendHeaders, kEndRequest, kSendError };
    Kind kind;
    int32_t param = 0;  // KV_VALUE_* for kSetValue, the status for kSendError
    std::string text;   // the value, header block or fragment
};

// The request's side of evaluation.
class RequestContext {
public:
    virtual ~RequestContext() = default;
    // A %{NAME} reference; false when the host does not know the variable.
    virtual bool Lookup(const std::string& name, std::string* value) = 0;
    // -f, -s: a regular file (with a byte); -d; -l: a symbolic link itself;
    // -x: execute permission for anyone.
    virtual bool TestFile(FileTest test, const std::string& path) = 0;
    // Whether a request naming `host` in its Host header would be served by
    // the site that serves this one (KV_SAME_SITE); asked at most once per
    // block host and request.
    virtual bool SameSite(const std::string& host) {
        (void)host;
        return false;
    }
    // Carried out at once: later lookups see the values set here (the URI,
    // the query, the physical path, "NAME=VALUE" of the environment).
    virtual void Perform(const HostCall& call) = 0;
};

// The values read once at the start of the request. `uri` is the host's
// REQUEST_URI, with or without a query after '?'.
struct RequestValues {
    std::string host;
    std::string query;
    std::string uri;
    std::string document_root;
};

// Runs the blocks that serve the request's site, in file order. Returns 1
// when the host should go on with the request, 0 when a redirect or an
// error page answered it.
int32_t Evaluate(const RuleSet& rules, const RequestValues& values, RequestContext& ctx);

// %{NAME} expansion of one text as conditions' TestStrings get it, without
// back-references (exposed for tests and fuzzing).
std::string ExpandVariables(std::string_view text, RequestContext& ctx);

// The request path as rules match it: the query cut off, percent-decoded,
// runs of '/' collapsed and "." and ".." segments resolved (never above the
// root), so that "/%62in/x", "//bin/x" and "/a/../bin/x" all read "/bin/x".
// Nothing for a malformed escape or an encoded NUL, which the host refuses.
std::optional<std::string> NormalizePath(std::string_view uri);

// Decodes every valid %XX escape except %00; anything else stays as it is.
std::string DecodeEscapes(std::string_view text);

}  // namespace korva::rewrite
