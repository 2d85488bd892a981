/*
 * Parses a rewrite rules text made of BeginRewrite/EndRewrite blocks into a flat list of entries
 * (engine switches, conditions and rules). Each entry is tagged with its host, base and line, and
 * a message is collected for every line that is ignored or dropped. ParseRules holds conditions as
 * pending until the next rule of the same block takes them. CompileRules then translates and
 * compiles every pattern against one shared memory budget, and sizes each entry's sub-match slots
 * from the $n and %n references that expansion will read. RuleSet groups runs of same-host entries
 * into blocks and indexes hosts by a normalized name. RewriteEntry owns the compiled pattern and,
 * for unanchored patterns, a probe regex that screens text before the full match.
 */
#include "plugins/rewrite/rules.h"

#include "plugins/rewrite/pattern_cost.h"
#include "plugins/rewrite/pattern_syntax.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>

namespace korva::rewrite {

namespace {

// The trailing blank is part of the keyword. A trimmed line cannot end in a blank, so a bare
// "BeginRewrite" is refused, and a host taken after it is never empty.
constexpr std::string_view kBegin = "BeginRewrite ";

std::string LineMessage(unsigned long line, std::string_view what) {
    std::string m = "Rewrite rules error: line ";
    m += std::to_string(line);
    m += ", ";
    m += what;
    return m;
}

// Only A to Z are mapped, whatever the C locale is, so host keys and directive names compare the
// same everywhere.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every %{NAME} in `text` that no variable answers, reported once per line
// and name. The scan follows the evaluator's: a name runs to the next '}'
// and is trimmed.
void ReportUnknownVariables(std::string_view text, unsigned long line,
                            std::vector<std::string>* seen, std::vector<std::string>* messages) {
    // The search resumes after the '}' just read. A "%{" with no '}' after it ends the scan.
    // `seen` is shared by the callers across one line's subject, target and env texts, so "%{FOO}"
    // appearing twice on a line is reported once.
    for (size_t pos = text.find("%{"); pos != std::string_view::npos; pos = text.find("%{", pos)) {
        const size_t close = text.find('}', pos + 2);
        if (close == std::string_view::npos) return;
        const std::string name(Trim(text.substr(pos + 2, close - pos - 2)));
        pos = close + 1;
        if (IsKnownVariable(name) || std::find(seen->begin(), seen->end(), name) != seen->end()) continue;
        seen->push_back(name);
        messages->push_back(LineMessage(line, "%{" + name + "} names no server variable and stays as written."));
    }
}

}  // namespace

// Example: "Example.COM.:8080" lowercases to "example.com.:8080". The only ':' is at 12, so the
// name ends there, its trailing dot is dropped, and the result is "example.com:8080" with the port
// kept.
std::string NormalizeHost(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (char c : host) out += AsciiLower(c);
    // The name ends at the port's ':'; a bracketed IPv6 literal at its ']',
    // and a bare one (several ':') has no port.
    size_t name_end = out.size();
    // "[::1]:80" ends its name after the ']' (at 5). A bare "::1" has its first ':' differ from
    // its last, so the whole text counts as the name.
    if (!out.empty() && out[0] == '[') {
        if (const size_t bracket = out.find(']'); bracket != std::string::npos) name_end = bracket + 1;
    } else if (const size_t colon = out.find(':'); colon != std::string::npos && colon == out.rfind(':')) {
        name_end = colon;
    }
    size_t dots = name_end;
    while (dots > 0 && out[dots - 1] == '.') --dots;
    // Only the dots between the name and its end are removed. A name made of dots alone, such as
    // "...", brings `dots` to 0 and is left as it is.
    if (dots > 0) out.erase(dots, name_end - dots);
    return out;
}

bool IsKnownVariable(std::string_view name) {
    // What korvad and the test host set for every request (host/core), and
    // what the evaluator derives.
    static constexpr std::string_view kNames[] = {
        "ALL_HTTP",        "CONTENT_LENGTH",  "CONTENT_TYPE",    "DOCUMENT_ROOT",   "GATEWAY_INTERFACE",
        "HTTPS",           "INSTANCE_ID",     "LOCAL_ADDR",      "LOCAL_PORT",      "PATH_TRANSLATED",
        "QUERY_STRING",    "REMOTE_ADDR",     "REMOTE_HOST",     "REMOTE_PORT",     "REQUEST_METHOD",
        "REQUEST_URI",     "SCRIPT_FILENAME", "SCRIPT_NAME",     "SERVER_ADDR",     "SERVER_ADMIN",
        "SERVER_NAME",     "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SOFTWARE", "URL",
        "REQUEST_FILENAME", "REQUEST_SCHEME", "THE_REQUEST",     "UNENCODED_URL",
    };
    // Names compare case-sensitively, so "query_string" is unknown.
    for (std::string_view known : kNames)
        if (name == known) return true;
    // A prefix with nothing after it does not count: "HTTP_", "ENV:" and "HTTP:" alone are
    // unknown.
    if (name.starts_with("HTTP_") && name.size() > 5) return true;
    if (name.starts_with("ENV:") && name.size() > 4) return true;
    return name.starts_with("HTTP:") && name.size() > 5;
}

// Each flag records a regcomp that succeeded, so only what was compiled is freed.
RewriteEntry::~RewriteEntry() {
    if (regex_ok_) regfree(&regex_);
    if (probe_ok_) regfree(&probe_);
}

// `text` must be NUL-terminated for regexec. An entry whose pattern never compiled matches
// nothing.
bool RewriteEntry::Match(const char* text, size_t nmatch, regmatch_t* slots) const {
    if (!regex_ok_) return false;
    // A probe failure rules out a match cheaply. When the caller wants no slots, the probe's yes
    // is the whole answer and the full pattern is not run.
    if (probe_ok_) {
        if (regexec(&probe_, text, 0, nullptr, 0) != 0) return false;
        if (nmatch == 0) return true;
    }
    return regexec(&regex_, text, nmatch, slots, 0) == 0;
}

// Any earlier compilation is freed first, so calling Compile again on the same entry does not
// leak. `compiled` is set whatever the outcome, to mark that an attempt was made.
int RewriteEntry::Compile(const std::string& pattern, bool icase, std::string* error,
                          uint64_t* budget) {
    if (regex_ok_) {
        regfree(&regex_);
        regex_ok_ = false;
    }
    if (probe_ok_) {
        regfree(&probe_);
        probe_ok_ = false;
    }
    compiled = true;
    const int cflags = REG_EXTENDED | (icase ? REG_ICASE : 0);
    const PatternCost cost = EstimatePatternCost(pattern);
    const bool anchored = !pattern.empty() && pattern[0] == '^';
    // An unanchored pattern is charged twice because its probe is compiled too. Example: an
    // estimate of 1000 bytes costs 2000 of the budget.
    const uint64_t bytes = EstimatedBytes(cost) * (anchored ? 1 : 2);
    int rc = REG_ESPACE;
    // A null budget means no limit. A pattern refused here keeps rc at REG_ESPACE, so the caller
    // gets the regex library's out-of-memory text. The budget is charged before regcomp runs, even
    // if regcomp then fails.
    if (Affordable(cost) && BackReferencesBounded(pattern) && (!budget || bytes <= *budget)) {
        if (budget) *budget -= bytes;
        rc = regcomp(&regex_, pattern.c_str(), cflags);
    }
    if (rc == 0) {
        regex_ok_ = true;
        // Whether the pattern matches anywhere is whether "^.*(pattern)"
        // matches at the start, which glibc answers in one pass; searching
        // for the pattern itself starts over at every position. Without its
        // probe the pattern still matches, only more slowly.
        if (!anchored) {
            // The pattern is wrapped in a group so that its alternatives stay inside ".*(...)".
            // REG_NOSUB is used because only yes or no is wanted. If the probe fails to compile,
            // probe_ok_ stays false and Match runs the full pattern alone.
            const std::string probe = "^.*(" + pattern + ")";
            probe_ok_ = regcomp(&probe_, probe.c_str(), cflags | REG_NOSUB) == 0;
        }
        return 0;
    }
    // A failed regcomp owns nothing, so the pattern is simply never used.
    char text[kRegErrorTextMax + 1] = {};
    // regerror truncates its text to the buffer and NUL-terminates it.
    regerror(rc, &regex_, text, sizeof text);
    if (error) *error = text;
    return rc;
}

// Consecutive entries whose host strings are exactly equal extend the current block, and a change
// of host opens a new one. Hosts that differ only in case, port-free trailing dots and the like
// share one index, and hosts_ keeps the first spelling seen. Example: hosts A, A, b, A give blocks
// {0:[0,2)}, {1:[2,3)} and {0:[3,4)}, so one host may have several blocks.
RuleSet::RuleSet(EntryList entries) : entries_(std::move(entries)) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        const std::string& host = entries_[i]->host;
        // The comparison is with the raw host of the block's first entry, not the normalized key.
        if (!blocks_.empty() && entries_[blocks_.back().begin]->host == host) {
            blocks_.back().end = i + 1;
            continue;
        }
        std::string key = NormalizeHost(host);
        auto it = host_index_.find(key);
        if (it == host_index_.end()) {
            it = host_index_.emplace(std::move(key), hosts_.size()).first;
            hosts_.push_back(host);
        }
        blocks_.push_back({it->second, i, i + 1});
    }
}

// Lookups normalize the same way the constructor does. The result is -1 when no block has that
// host.
long RuleSet::HostIndex(std::string_view host) const {
    auto it = host_index_.find(NormalizeHost(host));
    return it == host_index_.end() ? -1 : static_cast<long>(it->second);
}


// These are the six characters the C locale calls space, tested without consulting any locale.
bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text made only of blanks gives an empty view.
std::string_view Trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && IsSpace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && IsSpace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Empty pieces between adjacent delimiters are kept, but no empty piece follows a final delimiter.
// Example: "a\n\nb\n" gives "a", "", "b", and empty text gives no pieces at all.
std::vector<std::string_view> Split(std::string_view text, std::string_view delim) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(delim, start);
        if (at == std::string_view::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + delim.size();
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

// A directive's words as Apache reads them: separated by blanks, a word that
// starts with a quote runs to the same quote (blanks included), and a
// backslash keeps the blank after it inside the word (the backslash stays,
// for the pattern or the expansion to read).
std::vector<std::string> Tokenize(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        // A quote is only recognized at the start of a word; inside a word it is an ordinary
        // character.
        char quote = 0;
        if (line[i] == '"' || line[i] == '\'') quote = line[i++];
        std::string word;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quote ? c == quote : (c == ' ' || c == '\t')) break;
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) {
                word += c;
                word += line[++i];
                continue;
            }
            word += c;
        }
        if (quote && i < line.size()) ++i;  // the closing quote
        out.push_back(std::move(word));
    }
    return out;
}

// The digits n of "$n" and "%n" references in a text that expansion would
// insert ($: the rule's groups, %: the last matched condition's).
void ScanReferences(std::string_view text, unsigned* dollar, unsigned* percent) {
    // A backslash skips the character after it, so "\$1" is not a reference. Only one digit is
    // read. Example: "$1-%2" sets bit 1 of *dollar and bit 2 of *percent.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if ((text[i] == '$' || text[i] == '%') && text[i + 1] >= '0' && text[i + 1] <= '9') {
            (text[i] == '$' ? *dollar : *percent) |= 1u << (text[i + 1] - '0');
            ++i;
        }
    }
}

bool HasMapLookup(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        // Only an unescaped "${" counts, which matches how ScanReferences skips escaped
        // characters.
        if (text[i] == '$' && text[i + 1] == '{') return true;
    }
    return false;
}

// Atoi as C has it, without its overflow: digits past int's range stop growing.
int AsInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 31);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Reads one rule's flags into `entry`. False when the rule cannot be kept.
bool ReadRuleFlags(RewriteEntry& entry, unsigned long n, std::vector<std::string>* messages) {
    RuleFlags& f = entry.rule;
    for (const std::string& flag : entry.flags) {
        const size_t eq = flag.find('=');
        // Only the key is lowercased; a value such as a B escape set keeps its case. A flag
        // written without '=' has an empty value. When a flag repeats, the later one wins.
        const std::string key = Lower(flag.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : flag.substr(eq + 1);
        if (key == "l" || key == "last") {
            f.last = true;
        } else if (key == "end") {
            f.end = true;
        } else if (key == "nc" || key == "nocase") {
            f.nocase = true;
        } else if (key == "qsa" || key == "qsappend") {
            f.qsa = true;
        } else if (key == "qsd" || key == "qsdiscard") {
            f.qsd = true;
        } else if (key == "qsl" || key == "qslast") {
            f.qsl = true;
        } else if (key == "ne" || key == "noescape") {
            f.noescape = true;
        } else if (key == "b" || key == "backrefescaping") {
            f.escape_backrefs = true;
            f.backref_escapes = value;
        } else if (key == "bnp" || key == "backrefnoplus") {
            f.backref_noplus = true;
        } else if (key == "f" || key == "forbidden") {
            f.forbidden = true;
        } else if (key == "g" || key == "gone") {
            f.gone = true;
        } else if (key == "c" || key == "chain") {
            f.chain = true;
        } else if (key == "s" || key == "skip") {
            // A negative or unreadable S value leaves no skip.
            f.skip = std::max(0, AsInteger(value));
        } else if (key == "e" || key == "env") {
            // E needs a variable name: an empty value, a lone "!" or one that starts with ':' is
            // refused and only this flag is ignored.
            if (value.empty() || value == "!" || value[0] == ':') {
                messages->push_back(LineMessage(n, "flag [" + flag + "] names no variable and is ignored."));
                continue;
            }
            f.env.push_back(value);
        } else if (key == "r" || key == "redirect") {
            // A bare R keeps a status an earlier R gave (302 otherwise).
            const std::string code = Lower(value);
            // Example: [R=404,R] leaves 404 as the error status after the bare R, and [R=301,R]
            // keeps 301.
            int status = f.redirect ? f.redirect : f.status ? f.status : 302;
            if (code == "permanent") {
                status = 301;
            } else if (code == "seeother") {
                status = 303;
            } else if (code == "temp") {
                status = 302;
            } else if (!code.empty()) {
                // Only one to three digits are read, so "0301" is refused as not a status and the
                // rule is dropped.
                const bool digits = code.find_first_not_of("0123456789") == std::string::npos && code.size() <= 3;
                status = digits ? AsInteger(code) : 0;
                if (status < 300 || status > 599) {
                    messages->push_back(LineMessage(n, "flag [" + flag + "] names no redirect or error status; the rule is dropped."));
                    return false;
                }
            }
            // 300 to 399 becomes a redirect and 400 to 599 an error status. Setting one clears the
            // other, so the last R decides which of the two applies.
            if (status < 400) {
                f.redirect = status;
                f.status = 0;
            } else {
                f.status = status;
                f.redirect = 0;
            }
        } else if (key == "pt" || key == "passthrough" || key == "ns" || key == "nosubreq" || key == "dpi" ||
                   key == "d" || key == "discardpath") {
            // Without other URI-to-file steps, subrequests or path info to
            // drop, these change nothing here.
        } else if (key == "p" || key == "proxy" || key == "n" || key == "next") {
            messages->push_back(LineMessage(n, "flag [" + flag + "] is not supported; the rule is dropped."));
            return false;
        } else if (key == "co" || key == "cookie" || key == "t" || key == "type" || key == "h" || key == "handler") {
            messages->push_back(LineMessage(n, "flag [" + flag + "] is not supported and is ignored."));
        } else {
            messages->push_back(LineMessage(n, "flag [" + flag + "] is unknown and is ignored."));
        }
    }
    // The rule's NC is copied to the entry because Compile reads entry.nocase for both rules and
    // conditions.
    entry.nocase = f.nocase;
    return true;
}

void ReadConditionFlags(RewriteEntry& entry, unsigned long n, std::vector<std::string>* messages) {
    for (const std::string& flag : entry.flags) {
        // The whole flag is lowercased and compared, so a condition flag given with a value, such
        // as "NC=x", is reported as unknown.
        const std::string key = Lower(flag);
        if (key == "nc" || key == "nocase") {
            entry.nocase = true;
        } else if (key == "or" || key == "ornext") {
            entry.or_next = true;
        } else if (key == "nv" || key == "novary") {
            // No Vary header is sent for conditions anyway.
        } else {
            messages->push_back(LineMessage(n, "flag [" + flag + "] is unknown and is ignored."));
        }
    }
}

// The CondPattern's form, as Apache tells them apart; `target` keeps the
// operand only.
void ReadConditionTest(RewriteEntry& entry, unsigned long n, std::vector<std::string>* messages) {
    std::string& t = entry.target;
    if (Lower(entry.subject) == "expr") {
        entry.test = CondTest::kNever;
        messages->push_back(LineMessage(n, "RewriteCond expr is not supported; the condition never holds."));
        return;
    }
    if (t.size() < 2) return;  // "", "=", "<" and the like are patterns
    if (t[0] == '-') {
        // Exactly two characters select a file test; "-l", "-L" and "-h" all test for a link.
        if (t.size() == 2) {
            switch (t[1]) {
                case 'f': entry.test = CondTest::kFile; return;
                case 's': entry.test = CondTest::kNonEmptyFile; return;
                case 'd': entry.test = CondTest::kDirectory; return;
                case 'x': entry.test = CondTest::kExecutable; return;
                case 'l':
                case 'L':
                case 'h': entry.test = CondTest::kLink; return;
                default:
                    entry.test = CondTest::kNever;
                    messages->push_back(LineMessage(n, "RewriteCond test " + t + " is not supported; the condition never holds."));
                    return;
            }
        }
        // Example: "-ge10" becomes kIntGreaterEqual with target "10". "-eq" alone is only three
        // characters long and stays a pattern that starts with '-'.
        if (t.size() >= 4) {
            const std::string op = t.substr(1, 2);
            CondTest test = CondTest::kPattern;
            if (op == "lt") test = CondTest::kIntLess;
            if (op == "le") test = CondTest::kIntLessEqual;
            if (op == "eq" || op == "ne") test = CondTest::kIntEqual;
            if (op == "gt") test = CondTest::kIntGreater;
            if (op == "ge") test = CondTest::kIntGreaterEqual;
            if (test != CondTest::kPattern) {
                entry.test = test;
                // -ne is tested as -eq with the sense reversed, so "!-ne5" ends up as a positive
                // equality test.
                if (op == "ne") entry.positive = !entry.positive;
                t.erase(0, 3);
            }
        }
        return;  // otherwise a pattern that starts with '-'
    }
    switch (t[0]) {
        case '<':
        case '>': {
            // "<=abc" gives kLessEqual with "abc", and "<=" alone gives kLessEqual with an empty
            // operand.
            const bool equal = t[1] == '=';
            if (t[0] == '<') entry.test = equal ? CondTest::kLessEqual : CondTest::kLess;
            else entry.test = equal ? CondTest::kGreaterEqual : CondTest::kGreater;
            t.erase(0, equal ? 2 : 1);
            return;
        }
        case '=':
            entry.test = CondTest::kEqual;
            t.erase(0, 1);
            // Tokenize only strips quotes that open a word, so `=""` arrives here with its quotes
            // still in place.
            if (t == "\"\"") t.clear();  // ="" compares with the empty text
            return;
        default: return;
    }
}

}  // namespace

ParseResult ParseRules(std::string_view text) {
    ParseResult result;
    // Everything from the first NUL byte on is ignored.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    std::vector<std::string>* messages = &result.messages;

    std::string host;  // empty: outside a block
    std::string base;
    // These are raw pointers into entries owned through result.entries. The entries live in heap
    // objects, so moving the unique_ptrs into the vector leaves them valid.
    std::vector<RewriteEntry*> pending;  // conditions waiting for their rule
    // Conditions belong to the next rule of their block.
    auto close_block = [&] {
        // Only the first leftover condition is named, with its own line.
        if (!pending.empty())
            messages->push_back(LineMessage(pending.front()->line,
                                            "RewriteCond without a RewriteRule after it in its block is ignored."));
        pending.clear();
    };
    // Every line is counted, including blank and comment lines, so messages name the line as it
    // appears in the file.
    unsigned long line_no = 1;
    // Lines end with LF, as Linux editors write them, or CR LF.
    for (std::string_view raw : Split(text, "\n")) {
        const unsigned long n = line_no++;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (raw.empty()) continue;
        std::string_view line = Trim(raw);
        // Comments are whole lines starting with ';' or '#' after trimming, both inside and
        // outside blocks.
        if (!line.empty() && (line[0] == ';' || line[0] == '#')) continue;

        // Outside a block, any line that is not a BeginRewrite line draws a message, directives
        // included.
        if (host.empty()) {
            if (line.size() >= kBegin.size() && line.starts_with(kBegin))
                host = line.substr(kBegin.size());
            else
                messages->push_back(LineMessage(n, "expect BeginRewrite."));
            continue;
        }
        // This comparison is exact and case-sensitive.
        if (line == "EndRewrite") {
            close_block();
            host.clear();
            base.clear();
            continue;
        }

        const std::vector<std::string> tokens = Tokenize(line);
        const size_t count = tokens.size();
        // A line of blanks inside a block trims to nothing and yields no tokens.
        if (count == 0) continue;
        const std::string name = Lower(tokens[0]);

        if (name == "rewriteengine" || name == "rewritebase") {
            if (count != 2) {
                messages->push_back(LineMessage(n, count == 1 ? "command expect at least 2 parameters." : "too many parameters."));
                continue;
            }
            // A base applies to the entries that follow it in its block and is cleared at
            // EndRewrite.
            if (name == "rewritebase") {
                if (tokens[1].empty() || tokens[1][0] != '/')
                    messages->push_back(LineMessage(n, "RewriteBase " + tokens[1] + " does not start with '/'; the line is ignored."));
                else
                    base = tokens[1];
                continue;
            }
            const std::string value = Lower(tokens[1]);
            if (value != "on" && value != "off")
                messages->push_back(LineMessage(n, "RewriteEngine takes on or off; " + tokens[1] + " is taken as off."));
            // Engine switches are stored as entries in file order, so the evaluator meets them in
            // sequence with the rules.
            auto entry = std::make_unique<RewriteEntry>();
            entry->host = host;
            entry->line = n;
            entry->kind = value == "on" ? EntryKind::kEngineOn : EntryKind::kEngineOff;
            result.entries.push_back(std::move(entry));
            continue;
        }
        if (name == "rewritemap" || name == "rewriteoptions" || name == "rewritelock" || name == "rewritelog" ||
            name == "rewriteloglevel") {
            messages->push_back(LineMessage(n, tokens[0] + " is not supported; the line is ignored."));
            continue;
        }
        // What applications wrap their rules in: the module is mod_rewrite.
        if ((name == "<ifmodule" && count == 2 &&
             (Lower(tokens[1]) == "mod_rewrite.c>" || Lower(tokens[1]) == "rewrite_module>")) ||
            (name == "</ifmodule>" && count == 1))
            continue;
        const bool is_cond = name == "rewritecond";
        // An IfModule line naming any other module arrives here and is reported as an invalid
        // command.
        if (!is_cond && name != "rewriterule") {
            messages->push_back(LineMessage(n, "invalid command \"" + tokens[0] + "\"."));
            continue;
        }

        auto entry = std::make_unique<RewriteEntry>();
        entry->kind = is_cond ? EntryKind::kCondition : EntryKind::kRule;
        entry->host = host;
        entry->base = base;
        entry->line = n;
        // A faulty condition never holds, so that its rule applies no more
        // widely than written; a faulty rule is dropped with its conditions.
        bool faulty = false;
        // RewriteCond and RewriteRule take two arguments plus an optional bracketed flags word.
        if (count < 3 || count > 4) {
            messages->push_back(LineMessage(n, count < 3 ? "command expect at least 2 parameters." : "too many parameters."));
            faulty = true;
        } else {
            entry->subject = tokens[1];
            entry->target = tokens[2];
            if (count == 4) {
                const std::string& f = tokens[3];
                if (f.size() < 2 || f.front() != '[' || f.back() != ']') {
                    messages->push_back(LineMessage(n, "flags " + f + " are not written as [flag,...]; the line is ignored."));
                    faulty = true;
                } else {
                    // Pieces are trimmed and empty ones are dropped. Example: "[L, ,NC]" gives the
                    // flags "L" and "NC".
                    for (std::string_view piece : Split(std::string_view(f).substr(1, f.size() - 2), ","))
                        if (!Trim(piece).empty()) entry->flags.emplace_back(Trim(piece));
                }
            }
        }

        std::vector<std::string> seen;
        if (is_cond) {
            if (!faulty) {
                // A leading '!' on the condition pattern negates the condition and is removed from
                // the target.
                if (!entry->target.empty() && entry->target[0] == '!') {
                    entry->positive = false;
                    entry->target.erase(0, 1);
                }
                ReadConditionFlags(*entry, n, messages);
                ReadConditionTest(*entry, n, messages);
                ReportUnknownVariables(entry->subject, n, &seen, messages);
                // A target that is a pattern is never expanded, so only a target of another test
                // form is checked for variables.
                if (entry->test != CondTest::kPattern) ReportUnknownVariables(entry->target, n, &seen, messages);
                if (HasMapLookup(entry->subject)) {
                    messages->push_back(LineMessage(n, "map lookups ${...} are not supported; the condition never holds."));
                    faulty = true;
                }
            }
            // Faulty conditions are still stored and queued, so the rule that follows is held back
            // by a condition that never holds.
            if (faulty) entry->test = CondTest::kNever;
            pending.push_back(entry.get());
            result.entries.push_back(std::move(entry));
            continue;
        }

        if (!faulty) {
            // For a rule, the '!' negates the pattern, which is the subject.
            if (!entry->subject.empty() && entry->subject[0] == '!') {
                entry->positive = false;
                entry->subject.erase(0, 1);
            }
            faulty = !ReadRuleFlags(*entry, n, messages);
        }
        if (!faulty) {
            // A rule's pattern is never expanded; everything else is.
            ReportUnknownVariables(entry->target, n, &seen, messages);
            for (const std::string& env : entry->rule.env) ReportUnknownVariables(env, n, &seen, messages);
            bool map = HasMapLookup(entry->target);
            for (const std::string& env : entry->rule.env) map = map || HasMapLookup(env);
            if (map) {
                messages->push_back(LineMessage(n, "map lookups ${...} are not supported; the rule is dropped."));
                faulty = true;
            }
        }
        if (faulty) {
            // The queued conditions stay in the entry list but are attached to no rule.
            pending.clear();
            continue;
        }
        if (!pending.empty() && pending.back()->or_next)
            messages->push_back(LineMessage(pending.back()->line,
                                            "[OR] on a rule's last condition: when that condition fails, the rule "
                                            "applies all the same (as in Apache)."));
        // A rule takes its conditions in file order.
        entry->conditions.assign(pending.begin(), pending.end());
        pending.clear();
        result.entries.push_back(std::move(entry));
    }
    // Conditions left at the end of the text are reported. An unterminated final block is
    // otherwise accepted without a message.
    close_block();
    return result;
}

namespace {

// The slots a match must fill so that references in `mask` find their groups.
size_t SlotsFor(const RewriteEntry& entry, unsigned mask) {
    // Example: a mask with bits 1 and 3, where group[1] is 1 and group[3] is 4, needs 5 slots,
    // because slot 0 is the whole match. References to groups the pattern lacks (-1) need nothing.
    // An empty mask gives 0, so Match settles on the probe alone.
    if (!entry.positive) return 0;  // a negated pattern captures nothing
    int most = -1;
    for (unsigned d = 0; d < 10; ++d)
        if ((mask & (1u << d)) && entry.group[d] >= 0) most = std::max(most, entry.group[d]);
    return static_cast<size_t>(most + 1);
}

}  // namespace

void CompileRules(EntryList& entries, std::vector<std::string>* messages) {
    // A single budget covers the whole list, so once earlier patterns have used it up, later ones
    // are refused.
    uint64_t budget = kRuleSetPatternBudget;
    for (auto& entry : entries) {
        // Engine switches carry no pattern worth compiling.
        if (entry->kind != EntryKind::kCondition && entry->kind != EntryKind::kRule) continue;
        if (entry->kind == EntryKind::kCondition && entry->test != CondTest::kPattern) continue;
        const bool is_rule = entry->kind == EntryKind::kRule;
        const std::string& pattern = is_rule ? entry->subject : entry->target;
        TranslatedPattern translated = TranslatePattern(pattern);
        // The entry is marked compiled without a regex, so Match never succeeds: the rule never
        // applies and the condition never holds.
        if (!translated.refusal.empty()) {
            entry->compiled = true;
            if (!is_rule) entry->test = CondTest::kNever;
            if (messages)
                messages->push_back(LineMessage(
                    entry->line, "pattern " + pattern + " uses " + translated.refusal +
                                     ", which POSIX regular expressions do not read as Apache does; " +
                                     (is_rule ? "the rule is dropped." : "the condition never holds.")));
            continue;
        }
        // The group map is copied even if the pattern is refused below, so slot sizing still reads
        // it.
        entry->group = translated.group;
        // Compile repeats this check; doing it here first gives a readable message instead of a
        // REG_ESPACE text.
        if (!BackReferencesBounded(translated.posix)) {
            // Never compiled, so never matched; said plainly rather than as
            // the compiler's "Memory exhausted".
            entry->compiled = true;
            if (messages)
                messages->push_back(LineMessage(entry->line, "pattern " + pattern +
                                                                 " refused: a back-reference after a repetition, "
                                                                 "or in a pattern without '^', can take seconds to match."));
            continue;
        }
        std::string error;
        // The match ignores case when either the NC flag or a leading "(?i)" asks for it.
        const int rc = entry->Compile(translated.posix, entry->nocase || translated.icase, &error, &budget);
        // A failed entry keeps no regex and so never matches. `messages` may be null, in which
        // case failures are silent.
        if (rc != 0 && messages) {
            std::string m = "Rewrite rules error: compile error: ";
            m += std::to_string(rc);
            m += '(';
            m += error;
            m += ") pattern: ";
            m += pattern;
            m += " host: ";
            m += entry->host;
            messages->push_back(std::move(m));
        }
    }
    // Which groups the references of each rule and its conditions use.
    for (auto& entry : entries) {
        if (entry->kind != EntryKind::kRule) continue;
        unsigned dollar = 0, percent = 0;
        // A target of "-" means no substitution, so there is nothing in it to expand.
        if (entry->target != "-") ScanReferences(entry->target, &dollar, &percent);
        for (const std::string& env : entry->rule.env) ScanReferences(env, &dollar, &percent);
        for (const RewriteEntry* c : entry->conditions) {
            ScanReferences(c->subject, &dollar, &percent);
            if (c->test != CondTest::kPattern) ScanReferences(c->target, &dollar, &percent);
        }
        // Each pattern condition is sized for the rule's whole % mask, since any of them may be
        // the last one matched and so the one those references read.
        entry->slots = SlotsFor(*entry, dollar);
        for (const RewriteEntry* c : entry->conditions)
            if (c->test == CondTest::kPattern) const_cast<RewriteEntry*>(c)->slots = SlotsFor(*c, percent);
    }
}


// Returns nothing for a missing or non-regular file, an open, seek or tell failure, a short read,
// or a failed allocation.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::error_code ec;
    // Only a regular file: a directory or a FIFO of that name must not stall
    // or confuse the size check below.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::optional<std::string> out;
    // The size is measured once. A file that grows after that is read only up to the measured
    // size, and one that shrinks causes a short read and no result.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            // Catching bad_alloc turns an oversized file into no result instead of an exception.
            try {
                std::string text(static_cast<size_t>(size), '\0');
                if (std::fread(text.data(), 1, text.size(), f) == text.size()) out = std::move(text);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    // Every path that opened the file reaches this close.
    std::fclose(f);
    return out;
}

}  // namespace korva::rewrite
