#include "plugins/rewrite/evaluate.h"

#include <regex.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "kvapi.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "plugins/rewrite/pattern_syntax.h"

namespace korva::rewrite {

namespace {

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
void AppendEscaped(std::string& out, std::string_view text, bool in_query, size_t cap) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (KeptAsIs(c, in_query)) {
            if (out.size() >= cap) return;
            out += ch;
        } else {
            if (out.size() + 3 > cap) return;
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

// Apache's [B]: every byte but letters, digits and '_' escaped (or only
// those of B=chars), a blank as '+' unless [BNP]; lower-case hex, as Apache.
void AppendApacheEscaped(std::string& out, std::string_view text, const RuleFlags& flags, size_t cap) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool escape = flags.backref_escapes.empty()
                                ? !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                                : flags.backref_escapes.find(ch) != std::string::npos;
        if (!escape || (c == ' ' && !flags.backref_noplus)) {
            if (out.size() >= cap) return;
            out += escape ? '+' : ch;
        } else {
            if (out.size() + 3 > cap) return;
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
    bool TestFile(FileTest test, const std::string& path) override { return host_.TestFile(test, path); }
    bool SameSite(const std::string& host) override { return host_.SameSite(host); }
    void Perform(const HostCall& call) override { host_.Perform(call); }

private:
    RequestContext& host_;
    const RequestValues& values_;
};

// The groups of one match: of the rule's pattern ($N) or of the last
// condition pattern that matched (%N).
struct Captures {
    std::string_view source;
    const regmatch_t* slots = nullptr;
    size_t count = 0;  // slots filled
    const std::array<int, 10>* group = nullptr;

    // Group n as the pattern was written; empty when it took no part.
    std::string_view Group(unsigned n) const {
        if (!slots || !group || n > 9) return {};
        const int slot = (*group)[n];
        if (slot < 0 || static_cast<size_t>(slot) >= count) return {};
        const regoff_t so = slots[slot].rm_so, eo = slots[slot].rm_eo;
        if (so < 0 || eo < so || static_cast<size_t>(eo) > source.size()) return {};
        return source.substr(static_cast<size_t>(so), static_cast<size_t>(eo - so));
    }
};

enum class Escaping { kNone, kUri, kApache };

struct Expansion {
    RuleVariables& vars;
    const Captures* rule = nullptr;
    const Captures* cond = nullptr;
    Escaping escaping = Escaping::kNone;
    const RuleFlags* flags = nullptr;
    size_t cap = kExpandedMax;  // the result stops growing here
};

// One pass over a text, as Apache expands: "\c" is c, %{NAME} a variable,
// $N and %N groups; inserted text is never read again. A %{NAME} whose
// value would take the text past kExpandedMax, one written with blanks
// inside the braces, and one that no variable answers stay as written; a
// known variable the request lacks (a header it did not send) is empty.
std::string Expand(std::string_view text, Expansion& x) {
    std::string out;
    out.reserve(std::min(text.size(), x.cap));
    const size_t limit = std::max(kExpandedMax, text.size());
    bool in_query = false;
    for (size_t i = 0; i < text.size() && out.size() < x.cap; ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            out += text[++i];
            in_query = in_query || text[i] == '?';
            continue;
        }
        if ((c == '$' || (c == '%' && x.cond)) && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            const Captures* captures = c == '$' ? x.rule : x.cond;
            const std::string_view value =
                captures ? captures->Group(static_cast<unsigned>(text[i + 1] - '0')) : std::string_view();
            ++i;
            switch (x.escaping) {
                case Escaping::kUri: AppendEscaped(out, value, in_query, x.cap); break;
                case Escaping::kApache: AppendApacheEscaped(out, value, *x.flags, x.cap); break;
                case Escaping::kNone: out.append(value.substr(0, x.cap - out.size())); break;
            }
            continue;
        }
        if (c == '%' && i + 1 < text.size() && text[i + 1] == '{') {
            const size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                out += "%{";
                ++i;
                continue;
            }
            const std::string_view raw = text.substr(i + 2, close - i - 2);
            const std::string name(Trim(raw));
            std::string value;
            bool found = x.vars.Lookup(name, &value);
            if (!found && IsKnownVariable(name)) {
                value.clear();
                found = true;
            }
            if (!found || raw.size() != name.size() || out.size() + value.size() > limit) {
                out.append(text.substr(i, close + 1 - i));
            } else {
                out += value;
                in_query = in_query || value.find('?') != std::string::npos;
            }
            i = close;
            continue;
        }
        in_query = in_query || c == '?';
        out += c;
    }
    if (out.size() > x.cap) out.resize(x.cap);
    return out;
}

// Apache's order for < and >: a longer text is the greater, texts of one
// length compare byte by byte as unsigned characters.
int CompareApache(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int AsInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 31);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, -(1LL << 31), (1LL << 31) - 1));
}

// The state one request's rules work on.
struct Walk {
    std::string path;   // what the next pattern sees: the current path, decoded
    std::string query;  // the current query
    // The last condition pattern that matched, for %N.
    std::string cond_source;
    regmatch_t cond_slots[kMaxSubMatches];
    Captures cond;
};

bool ConditionHolds(const RewriteEntry& c, RuleVariables& ctx, Walk& w, const Captures& rule,
                    const Captures* cond) {
    if (c.test == CondTest::kNever) return false;
    ctx.in_substitution = false;
    Expansion x{ctx, &rule, cond};
    const std::string subject = Expand(c.subject, x);
    bool result = false;
    switch (c.test) {
        case CondTest::kFile: result = ctx.TestFile(FileTest::kRegular, subject); break;
        case CondTest::kNonEmptyFile: result = ctx.TestFile(FileTest::kNonEmpty, subject); break;
        case CondTest::kDirectory: result = ctx.TestFile(FileTest::kDirectory, subject); break;
        case CondTest::kLink: result = ctx.TestFile(FileTest::kLink, subject); break;
        case CondTest::kExecutable: result = ctx.TestFile(FileTest::kExecutable, subject); break;
        case CondTest::kLess:
        case CondTest::kLessEqual:
        case CondTest::kEqual:
        case CondTest::kGreater:
        case CondTest::kGreaterEqual: {
            const std::string operand = Expand(c.target, x);
            const int order = c.nocase ? platform::CompareNoCase(subject, operand) : CompareApache(subject, operand);
            switch (c.test) {
                case CondTest::kLess: result = order < 0; break;
                case CondTest::kLessEqual: result = order <= 0; break;
                case CondTest::kEqual: result = order == 0; break;
                case CondTest::kGreater: result = order > 0; break;
                default: result = order >= 0; break;
            }
            break;
        }
        case CondTest::kIntLess:
        case CondTest::kIntLessEqual:
        case CondTest::kIntEqual:
        case CondTest::kIntGreater:
        case CondTest::kIntGreaterEqual: {
            const int a = AsInteger(subject), b = AsInteger(Expand(c.target, x));
            switch (c.test) {
                case CondTest::kIntLess: result = a < b; break;
                case CondTest::kIntLessEqual: result = a <= b; break;
                case CondTest::kIntEqual: result = a == b; break;
                case CondTest::kIntGreater: result = a > b; break;
                default: result = a >= b; break;
            }
            break;
        }
        case CondTest::kPattern: {
            // Only a positive match becomes the one %N refers to.
            if (!c.positive) {
                result = c.Match(subject.c_str(), 0, nullptr);
                break;
            }
            regmatch_t slots[kMaxSubMatches];
            result = c.Match(subject.c_str(), c.slots, slots);
            if (result) {
                w.cond_source = subject;
                std::copy(slots, slots + c.slots, w.cond_slots);
                w.cond = {w.cond_source, w.cond_slots, c.slots, &c.group};
            }
            break;
        }
        case CondTest::kNever: break;
    }
    return c.positive ? result : !result;
}

// Apache's joining: conditions AND, those with [OR] OR with the next. A
// failing [OR] on the last condition lets the rule apply, as in Apache.
bool ConditionsHold(const RewriteEntry& rule, RuleVariables& ctx, Walk& w, const Captures& captures,
                    const Captures* cond) {
    const auto& conds = rule.conditions;
    for (size_t i = 0; i < conds.size(); ++i) {
        const bool holds = ConditionHolds(*conds[i], ctx, w, captures, cond);
        if (conds[i]->or_next) {
            if (!holds) continue;
            while (i < conds.size() && conds[i]->or_next) ++i;
        } else if (!holds) {
            return false;
        }
    }
    return true;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        default: return "Redirect";
    }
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

// The length of "http://" or "https://" (any case) at the start, else 0.
size_t SchemeLength(std::string_view text) {
    if (text.size() > 7 && platform::CompareNoCase(text.substr(0, 7), "http://") == 0) return 7;
    if (text.size() > 8 && platform::CompareNoCase(text.substr(0, 8), "https://") == 0) return 8;
    return 0;
}

enum class Outcome { kNotApplied, kApplied, kStop, kAnswered };

Outcome Answer(RuleVariables& ctx, int status) {
    const char* fragment = status == 403 ? kForbiddenFragment : status == 410 ? kGoneFragment : "";
    ctx.Perform({HostCall::Kind::kSendError, status, fragment});
    return Outcome::kAnswered;
}

Outcome ApplyRule(const RewriteEntry& rule, RuleVariables& ctx, Walk& w, const RequestValues& values) {
    // A pattern that did not compile, or was refused, never applies, also
    // when negated.
    if (!rule.matchable()) return Outcome::kNotApplied;
    regmatch_t slots[kMaxSubMatches];
    const bool matched = rule.Match(w.path.c_str(), rule.slots, slots);
    if (matched != rule.positive) return Outcome::kNotApplied;
    // The conditions are read against the path as the pattern saw it.
    const std::string subject = w.path;
    Captures captures;
    if (rule.positive) captures = {subject, slots, rule.slots, &rule.group};
    w.cond = {};
    // %N names a condition's group where the rule has condition patterns;
    // elsewhere "%20" stays the escape it looks like (Apache would insert
    // an empty group 2 and a "0").
    const bool groups = std::any_of(rule.conditions.begin(), rule.conditions.end(),
                                    [](const RewriteEntry* c) { return c->test == CondTest::kPattern; });
    const Captures* cond = groups ? &w.cond : nullptr;
    if (!ConditionsHold(rule, ctx, w, captures, cond)) return Outcome::kNotApplied;

    const RuleFlags& f = rule.rule;
    const bool keep = rule.target == "-";
    std::string result;
    if (!keep && !f.status) {
        ctx.in_substitution = true;
        Expansion x{ctx, &captures, cond, f.escape_backrefs ? Escaping::kApache : Escaping::kUri, &f, kResultMax};
        if (f.noescape) {
            // Unescaped groups only where the result is a redirect.
            Expansion raw = x;
            raw.escaping = Escaping::kNone;
            result = Expand(rule.target, raw);
            if (!f.redirect && !SchemeLength(result)) result = Expand(rule.target, x);
        } else {
            result = Expand(rule.target, x);
        }
    }
    // E= after the substitution, as Apache: it reads the values before.
    for (const std::string& env : f.env) {
        ctx.in_substitution = false;
        Expansion x{ctx, &captures, cond};
        std::string pair = Expand(env, x);
        if (!pair.empty() && pair[0] == '!') {
            pair.erase(0, 1);
        } else if (const size_t colon = pair.find(':'); colon != std::string::npos) {
            pair[colon] = '=';
        } else {
            pair += '=';
        }
        const std::string_view name = std::string_view(pair).substr(0, pair.find('='));
        if (name.empty() || name.find('=') != std::string_view::npos) continue;
        ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_ENVIRONMENT, std::move(pair)});
    }
    if (f.status) return Answer(ctx, f.status);
    if (keep) {
        if (f.forbidden) return Answer(ctx, 403);
        if (f.gone) return Answer(ctx, 410);
        return f.last || f.end ? Outcome::kStop : Outcome::kApplied;
    }

    // The query: Apache's rules for '?', [QSA], [QSD] and [QSL].
    const size_t q = f.qsl ? result.rfind('?') : result.find('?');
    std::string path = result.substr(0, q);
    std::string query = f.qsd ? std::string() : w.query;
    if (q != std::string::npos) {
        const std::string_view added = std::string_view(result).substr(q + 1);
        if (!f.qsa)
            query = added;
        else if (!added.empty())
            query = query.empty() ? std::string(added) : std::string(added) + "&" + query;
        if (!query.empty() && query.back() == '&') query.pop_back();
    }

    size_t scheme = SchemeLength(path);
    if (scheme && !f.redirect) {
        // "http://this-host/x" is a local path, as Apache reduces it.
        const size_t slash = path.find('/', scheme);
        const std::string_view authority = std::string_view(path).substr(scheme, slash - scheme);
        if (NormalizeHost(authority) == NormalizeHost(values.host)) {
            path = slash == std::string::npos ? "/" : path.substr(slash);
            scheme = 0;
        }
    }
    if (scheme) {
        const size_t slash = path.find('/', scheme);
        if (slash != std::string::npos) path = path.substr(0, slash) + CollapseSlashes(path.substr(slash));
    } else {
        const std::string& root = values.document_root;
        if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
            // A file path under the document root: the rest is the URI.
            path.erase(0, root.size());
        } else if (path.empty() || path[0] != '/') {
            std::string base = rule.base.empty() ? "/" : rule.base;
            if (base.back() != '/') base += '/';
            path.insert(0, base);
        }
        path = CollapseSlashes(path);
        path = ReplaceAll(path, "?", "%3F");  // [QSL] leaves '?' in the path
        path = ReplaceAll(path, "http:/", "http://");
        path = ReplaceAll(path, "https:/", "https://");
        if (path.size() > kResultMax) path.resize(kResultMax);
    }

    if (query != w.query) {
        ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_QUERY_STRING, query});
        w.query = query;
    }

    if (f.redirect || scheme) {
        const int status = f.redirect ? f.redirect : 302;
        std::string head = "Status: " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\nLocation: ";
        head += LocationValue(path);
        if (!query.empty()) head += "?" + LocationValue(query);
        ctx.Perform({HostCall::Kind::kSendHeaders, 0, std::move(head)});
        ctx.Perform({HostCall::Kind::kEndRequest, 0, {}});
        return Outcome::kAnswered;
    }

    // The URI keeps its escapes; the file it names is the decoded text.
    const std::string file = DecodeEscapes(path);
    if (ClimbsAboveRoot(file)) return Answer(ctx, 403);
    ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_REQUEST_URI, path});
    ctx.Perform({HostCall::Kind::kSetValue, KV_VALUE_PHYSICAL_PATH, PhysicalPath(values.document_root, file)});
    // Later patterns see the path as this rule left it.
    std::optional<std::string> next = NormalizePath(path);
    w.path = next ? std::move(*next) : path;

    if (f.forbidden) return Answer(ctx, 403);
    if (f.gone) return Answer(ctx, 410);
    return f.last || f.end ? Outcome::kStop : Outcome::kApplied;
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

std::string ExpandVariables(std::string_view text, RequestContext& ctx) {
    const RequestValues none;
    RuleVariables vars(ctx, none);
    Expansion x{vars};
    return Expand(text, x);
}

int32_t Evaluate(const RuleSet& rules, const RequestValues& values, RequestContext& host) {
    if (rules.blocks().empty()) return 1;
    // Rules see the path the file lookup will see, so that no spelling of
    // it ("/%62in/", "//bin/", "/x/../bin/") gets round a rule.
    std::optional<std::string> path = NormalizePath(values.uri);
    if (!path) return 1;
    RuleVariables ctx(host, values);
    Walk w;
    w.path = std::move(*path);
    w.query = values.query;

    // Whether each block host serves this request: its own Host spelt any
    // way, or what the server says; asked once per host, when first needed.
    std::vector<signed char> serves(rules.hosts().size(), -1);
    if (const long own = rules.HostIndex(values.host); own >= 0) serves[static_cast<size_t>(own)] = 1;

    int skip = 0;          // [S=n]: rules still to skip
    bool unchained = false;  // [C]: the rule before did not apply
    for (const RuleSet::Block& block : rules.blocks()) {
        signed char& applies = serves[block.host];
        if (applies < 0) applies = ctx.SameSite(rules.hosts()[block.host]) ? 1 : 0;
        if (!applies) continue;
        for (size_t i = block.begin; i < block.end; ++i) {
            const RewriteEntry& entry = *rules.entries()[i];
            if (entry.kind == EntryKind::kEngineOff) return 1;
            if (entry.kind != EntryKind::kRule) continue;  // conditions go with their rule
            if (skip > 0) {
                --skip;
                continue;
            }
            if (unchained) {
                unchained = entry.rule.chain;
                continue;
            }
            switch (ApplyRule(entry, ctx, w, values)) {
                case Outcome::kNotApplied: unchained = entry.rule.chain; break;
                case Outcome::kApplied: skip = entry.rule.skip; break;
                case Outcome::kStop: return 1;
                case Outcome::kAnswered: return 0;
            }
        }
    }
    return 1;
}

}  // namespace korva::rewrite
