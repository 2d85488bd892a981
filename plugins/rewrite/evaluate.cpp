#include "plugins/rewrite/evaluate.h"

#include <regex.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kvapi.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace korva::rewrite {

namespace {

constexpr size_t kSlots = 9;  // groups 0 to 8

int LowerByte(unsigned char c) { return platform::AsciiLower(c); }

// strcmp or, with "NC", _stricmp: bytes compared as unsigned characters.
int CompareText(std::string_view a, std::string_view b, bool fold) {
    if (fold) return platform::CompareNoCase(a, b);
    return a.compare(b);  // char_traits<char> compares as unsigned char
}

// Replaces every occurrence of `from` by `to`, left to right; inserted text
// is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

// Repeatedly replacing "//" by "/" leaves every run of slashes as one.
std::string CollapseSlashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters a back-reference may carry into the result unescaped: those
// RFC 3986 allows in a path segment, less the ones that mean something in a
// query when the text lands after the '?'.
bool KeptAsIs(unsigned char c, bool in_query) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '\'':
        case '(': case ')': case '*': case ',': case ';': case ':': case '@': case '/':
            return true;
        case '&': case '=': case '+':
            return !in_query;
        default:
            return false;
    }
}

// Back-references copy decoded text, so it is escaped again: the result
// stays a URI whose decoding (for the physical path) gives that text back
// once, never twice ("%252e" in the request must not become "."), and a '?'
// or '&' that the client escaped cannot start a query or add a parameter.
void AppendEscaped(std::string& out, std::string_view text, bool in_query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (KeptAsIs(c, in_query)) {
            if (out.size() >= kResultMax) return;
            out += ch;
        } else {
            if (out.size() + 3 > kResultMax) return;
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

// What %{NAME} reads during one evaluation: the host's variables, plus the
// names Apache rule sets rely on that the host does not answer itself.
class RuleVariables final : public RequestContext {
public:
    RuleVariables(RequestContext& host, const RequestValues& values) : host_(host), values_(values) {}

    // True while expanding a substitution: its text is a URI, so
    // %{REQUEST_URI} keeps its escapes there.
    bool in_substitution = false;

    bool Lookup(const std::string& name, std::string* value) override {
        if (name == "REQUEST_FILENAME") return host_.Lookup("PATH_TRANSLATED", value);
        if (name == "REQUEST_URI") {
            if (!host_.Lookup("REQUEST_URI", value)) return false;
            value->resize(std::min(value->size(), value->find('?')));
            if (!in_substitution)
                if (std::optional<std::string> path = NormalizePath(*value)) *value = std::move(*path);
            return true;
        }
        if (name == "REQUEST_SCHEME") {
            std::string https;
            host_.Lookup("HTTPS", &https);
            *value = platform::CompareNoCase(https, "on") == 0 ? "https" : "http";
            return true;
        }
        if (name == "THE_REQUEST") {
            std::string method, protocol;
            host_.Lookup("REQUEST_METHOD", &method);
            host_.Lookup("SERVER_PROTOCOL", &protocol);
            std::string target = values_.uri;
            if (target.find('?') == std::string::npos && !values_.query.empty()) target += "?" + values_.query;
            *value = method + " " + target + " " + protocol;
            return true;
        }
        if (name.size() > 5 && name.starts_with("HTTP:")) {
            std::string var = "HTTP_";
            for (char c : std::string_view(name).substr(5))
                var += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            return host_.Lookup(var, value);
        }
        return host_.Lookup(name, value);
    }
    bool FileExists(const std::string& path) override { return host_.FileExists(path); }
    bool IsDirectory(const std::string& path) override { return host_.IsDirectory(path); }
    void Perform(const HostCall& call) override { host_.Perform(call); }

private:
    RequestContext& host_;
    const RequestValues& values_;
};

bool ConditionHolds(const RewriteEntry& entry, RequestContext& ctx) {
    const std::string subject = ExpandVariables(entry.subject, ctx);
    const std::string target = ExpandVariables(entry.target, ctx);
    bool result;
    if (entry.dirTest) {
        result = ctx.IsDirectory(subject);
    } else if (entry.fileTest) {
        result = ctx.FileExists(subject);
    } else if (entry.compareTest && !target.empty()) {
        const int c = CompareText(std::string_view(target).substr(1), subject, entry.HasFlag("NC"));
        switch (target[0]) {
            case '<': result = c < 0; break;
            case '=': result = c == 0; break;
            case '>': result = c > 0; break;
            default: result = false; break;  // an expansion replaced the operator
        }
    } else {
        // Conditions capture nothing: matching without slots is the fast path.
        result = entry.Match(subject.c_str(), 0, nullptr);
    }
    return entry.positive ? result : !result;
}

bool HasBackReference(std::string_view s) {
    for (size_t at = s.find('$'); at != std::string_view::npos; at = s.find('$', at + 1))
        if (at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9') return true;
    return false;
}

// `subject` is the text the pattern matched (the normalised path).
std::string ApplyBackReferences(std::string_view s, std::string_view subject, const regmatch_t* slots) {
    std::string out;
    out.reserve(std::min(s.size(), kResultMax));
    bool in_query = false;
    for (size_t i = 0; i < s.size() && out.size() < kResultMax; ++i) {
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            const size_t d = static_cast<size_t>(s[i + 1] - '0');
            ++i;
            // "$9" and groups that took no part in the match insert nothing.
            if (d >= kSlots) continue;
            const regoff_t so = slots[d].rm_so, eo = slots[d].rm_eo;
            if (so < 0 || eo < so || static_cast<size_t>(eo) > subject.size()) continue;
            AppendEscaped(out, subject.substr(static_cast<size_t>(so), static_cast<size_t>(eo - so)), in_query);
        } else {
            if (s[i] == '?') in_query = true;
            out += s[i];
        }
    }
    return out;
}

bool IsPermanent(const std::string& flag) {
    if (flag.size() <= 2) return false;
    std::string code = flag.substr(2);
    for (char& c : code) c = static_cast<char>(LowerByte(static_cast<unsigned char>(c)));
    return code == "301" || code == "permanent";
}

// The Location value: native separators become '/', and line breaks are
// percent-encoded so that request text can never start a header line of its own.
std::string LocationValue(std::string_view result) {
    std::string out;
    out.reserve(result.size());
    for (char c : result) {
        if (c == '\\')
            out += '/';
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Whether a path, read segment by segment, climbs above where it starts: the
// request's own text reaches the result through back-references, and
// "/files/../../etc/passwd" must not leave the document root.
bool ClimbsAboveRoot(std::string_view path) {
    long depth = 0;
    for (std::string_view segment : Split(path, "/")) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (--depth < 0) return true;
        } else {
            ++depth;
        }
    }
    return false;
}

// The URI's separators become the platform's (a no-op where that is '/').
std::string PhysicalPath(const std::string& document_root, const std::string& uri) {
    std::string path = document_root;
    for (char c : uri) path += c == '/' ? platform::NativeSeparator() : c;
    return path;
}

}  // namespace

std::optional<std::string> NormalizePath(std::string_view uri) {
    uri = uri.substr(0, uri.find('?'));
    std::string decoded;
    decoded.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            decoded += uri[i];
            continue;
        }
        const int hi = i + 2 < uri.size() ? HexValue(uri[i + 1]) : -1;
        const int lo = hi >= 0 ? HexValue(uri[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (decoded.empty() || decoded[0] != '/') return decoded;

    std::vector<std::string_view> segments;
    bool trailing_slash = false;
    for (std::string_view segment : Split(std::string_view(decoded).substr(1), "/")) {
        trailing_slash = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
    }
    if (decoded.back() == '/') trailing_slash = true;
    std::string out = "/";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        out += segments[i];
    }
    if (trailing_slash && !segments.empty()) out += '/';
    return out;
}

std::string DecodeEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int hi = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string ExpandVariables(std::string_view text_in, RequestContext& ctx) {
    std::string text(text_in);
    const size_t limit = std::max(kExpandedMax, text_in.size());
    size_t pos = 0;
    for (;;) {
        pos = text.find("%{", pos);
        if (pos == std::string::npos) break;
        const size_t close = text.find('}', pos + 2);
        if (close == std::string::npos) break;
        const std::string name(Trim(std::string_view(text).substr(pos + 2, close - pos - 2)));
        std::string value;
        // A reference written with blanks inside the braces is looked up under
        // the trimmed name but is not the text "%{NAME}", so it stays as written.
        const bool exact = close - pos - 2 == name.size();
        if (!ctx.Lookup(name, &value) || !exact ||
            text.size() - (close + 1 - pos) + value.size() > limit) {
            pos = close + 1;
            continue;
        }
        text.replace(pos, close + 1 - pos, value);
        pos += value.size();
    }
    return text;
}

int32_t Evaluate(const RuleSet& rules, const RequestValues& values, RequestContext& host) {
    const std::vector<const RewriteEntry*>* entries = rules.ForHost(values.host);
    if (!entries) return 1;
    // Rules see the path the file lookup will see, so that no spelling of
    // it ("/%62in/", "//bin/", "/x/../bin/") gets round a rule.
    const std::optional<std::string> path = NormalizePath(values.uri);
    if (!path) return 1;
    RuleVariables ctx(host, values);

    bool condition_failed = false;  // some condition since the last rule was false
    for (const RewriteEntry* entry : *entries) {
        switch (entry->kind) {
            case EntryKind::kEngineOff: return 1;
            case EntryKind::kEngineOn: continue;
            case EntryKind::kCondition:
                ctx.in_substitution = false;
                if (!ConditionHolds(*entry, ctx)) condition_failed = true;
                continue;
            case EntryKind::kRule: break;
        }

        bool qsa = false, forbidden = false, gone = false, last = false;
        const std::string* redirect = nullptr;
        for (const std::string& f : entry->flags) {
            if (f == "QSA") qsa = true;
            if (!f.empty() && f[0] == 'R') redirect = &f;
            if (f == "F") forbidden = true;
            if (f == "G") gone = true;
            if (f == "L") last = true;
        }

        if (condition_failed) {
            condition_failed = false;
            if (last) return 1;
            continue;
        }
        // "-" leaves the request as it is; only the flags act.
        const bool keep = entry->target == "-";
        std::string based;
        if (!keep) {
            ctx.in_substitution = true;
            const std::string s = ExpandVariables(entry->target, ctx);
            if (!s.empty() && s[0] == '/' && !entry->base.empty()) {
                based = entry->base;
                based.append(s, 1);
            } else if (!s.empty()) {
                based = entry->base + s;
            }
        }
        // The group offsets cost the matcher extra work; ask for them only
        // when the text refers to one.
        regmatch_t slots[kSlots];
        const size_t wanted = HasBackReference(based) ? kSlots : 0;
        if (!entry->Match(path->c_str(), wanted, slots)) {
            continue;  // the conditions were used up all the same
        }
        if (keep) {
            if (forbidden) {
                ctx.Perform({HostCall::Kind::kSendError, 403, kForbiddenFragment});
                return 0;
            }
            if (gone) {
                ctx.Perform({HostCall::Kind::kSendError, 410, kGoneFragment});
                return 0;
            }
            if (last) return 1;
            continue;
        }
        std::string result = wanted ? ApplyBackReferences(based, *path, slots) : based.substr(0, kResultMax);

        std::string new_query;
        bool has_new_query = false;
        if (size_t q = result.find('?'); q != std::string::npos) {
            if (q + 1 < result.size()) {
                new_query = result.substr(q + 1);
                has_new_query = true;
                ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_QUERY_STRING, new_query});
            }
            result.resize(q);
        }
        result = CollapseSlashes(result);
        result = ReplaceAll(result, "http:/", "http://");
        result = ReplaceAll(result, "https:/", "https://");

        if (qsa && !values.query.empty()) {
            std::string query = has_new_query ? new_query + "&" + values.query : values.query;
            ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_QUERY_STRING, std::move(query)});
        }

        if (redirect) {
            std::string head = IsPermanent(*redirect) ? kPermanentHead : kFoundHead;
            head += LocationValue(result);
            ctx.Perform({HostCall::Kind::kSendHeaders, 0, std::move(head)});
            ctx.Perform({HostCall::Kind::kEndRequest, 0, {}});
            return 0;
        }

        // The URI keeps its escapes; the file it names is the decoded text.
        const std::string file = DecodeEscapes(result);
        if (ClimbsAboveRoot(file)) {
            ctx.Perform({HostCall::Kind::kSendError, 403, kForbiddenFragment});
            return 0;
        }
        ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_REQUEST_URI, result});
        ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_PHYSICAL_PATH, PhysicalPath(values.document_root, file)});

        if (forbidden) {
            ctx.Perform({HostCall::Kind::kSendError, 403, kForbiddenFragment});
            return 0;
        }
        if (gone) {
            ctx.Perform({HostCall::Kind::kSendError, 410, kGoneFragment});
            return 0;
        }
        if (last) return 1;
    }
    return 1;
}

}  // namespace korva::rewrite
