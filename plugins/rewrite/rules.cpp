#include "plugins/rewrite/rules.h"

#include "plugins/rewrite/pattern_cost.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>

namespace korva::rewrite {

namespace {

constexpr std::string_view kBegin = "BeginRewrite ";
constexpr std::string_view kEngine = "RewriteEngine ";

std::string LineMessage(unsigned long line, std::string_view what) {
    std::string m = "Rewrite rules error: line ";
    m += std::to_string(line);
    m += ", ";
    m += what;
    return m;
}

// Repeatedly replacing "  " by " " leaves every run of spaces as one space;
// one pass gives the same text.
std::string CollapseSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every %{NAME} in `text` that no variable answers, reported once per line
// and name. The scan follows the evaluator's: a name runs to the next '}'
// and is trimmed.
void ReportUnknownVariables(std::string_view text, unsigned long line,
                            std::vector<std::string>* seen, std::vector<std::string>* messages) {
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

std::string NormalizeHost(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (char c : host) out += AsciiLower(c);
    // The name ends at the port's ':'; a bracketed IPv6 literal at its ']',
    // and a bare one (several ':') has no port.
    size_t name_end = out.size();
    if (!out.empty() && out[0] == '[') {
        if (const size_t bracket = out.find(']'); bracket != std::string::npos) name_end = bracket + 1;
    } else if (const size_t colon = out.find(':'); colon != std::string::npos && colon == out.rfind(':')) {
        name_end = colon;
    }
    size_t dots = name_end;
    while (dots > 0 && out[dots - 1] == '.') --dots;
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
    for (std::string_view known : kNames)
        if (name == known) return true;
    if (name.starts_with("HTTP_") && name.size() > 5) return true;
    return name.starts_with("HTTP:") && name.size() > 5;
}

RewriteEntry::~RewriteEntry() {
    if (regex_ok_) regfree(&regex_);
    if (probe_ok_) regfree(&probe_);
}

bool RewriteEntry::HasFlag(std::string_view flag) const {
    for (const auto& f : flags)
        if (f == flag) return true;
    return false;
}

bool RewriteEntry::Match(const char* text, size_t nmatch, regmatch_t* slots) const {
    if (!regex_ok_) return false;
    if (probe_ok_) {
        if (regexec(&probe_, text, 0, nullptr, 0) != 0) return false;
        if (nmatch == 0) return true;
    }
    return regexec(&regex_, text, nmatch, slots, 0) == 0;
}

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
    const uint64_t bytes = EstimatedBytes(cost) * (anchored ? 1 : 2);
    int rc = REG_ESPACE;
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
            const std::string probe = "^.*(" + pattern + ")";
            probe_ok_ = regcomp(&probe_, probe.c_str(), cflags | REG_NOSUB) == 0;
        }
        return 0;
    }
    // A failed regcomp owns nothing, so the pattern is simply never used.
    char text[kRegErrorTextMax + 1] = {};
    regerror(rc, &regex_, text, sizeof text);
    if (error) *error = text;
    return rc;
}

RuleSet::RuleSet(EntryList entries) : entries_(std::move(entries)) {
    for (const auto& entry : entries_) by_host_[NormalizeHost(entry->host)].push_back(entry.get());
}

const std::vector<const RewriteEntry*>* RuleSet::ForHost(std::string_view host) const {
    auto it = by_host_.find(NormalizeHost(host));
    return it == by_host_.end() ? nullptr : &it->second;
}

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && IsSpace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && IsSpace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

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

ParseResult ParseRules(std::string_view text) {
    ParseResult result;
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

    std::string host;  // empty: outside a block
    std::string base;
    unsigned long line_no = 1;
    // Lines end with LF, as Linux editors write them, or CR LF.
    for (std::string_view raw : Split(text, "\n")) {
        const unsigned long n = line_no++;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (raw.empty()) continue;
        std::string_view line = Trim(raw);
        if (!line.empty() && (line[0] == ';' || line[0] == '#')) continue;

        if (host.empty()) {
            if (line.size() >= kBegin.size() && line.starts_with(kBegin))
                host = line.substr(kBegin.size());
            else
                result.messages.push_back(LineMessage(n, "expect BeginRewrite."));
            continue;
        }
        if (line == "EndRewrite") {
            host.clear();
            base.clear();
            continue;
        }

        const std::string collapsed = CollapseSpaces(line);
        if (std::string_view(collapsed).starts_with(kEngine)) {
            std::string value = collapsed.substr(kEngine.size());
            for (char& c : value) c = AsciiLower(c);
            auto entry = std::make_unique<RewriteEntry>();
            entry->host = host;
            entry->kind = value == "on" ? EntryKind::kEngineOn : EntryKind::kEngineOff;
            result.entries.push_back(std::move(entry));
            continue;
        }

        const std::vector<std::string_view> tokens = Split(collapsed, " ");
        const size_t count = tokens.size();
        if (count == 0) continue;
        if (count == 1 || (count == 2 && tokens[0] != "RewriteBase")) {
            result.messages.push_back(LineMessage(n, "command expect at least 2 parameters."));
            continue;
        }
        if (count == 2) {
            base = tokens[1];
            continue;
        }
        if (count > 4) {
            result.messages.push_back(LineMessage(n, "too many parameters."));
            continue;
        }

        auto entry = std::make_unique<RewriteEntry>();
        entry->target = tokens[2];
        if (tokens[0] == "RewriteCond") {
            entry->kind = EntryKind::kCondition;
            if (!entry->target.empty() && entry->target[0] == '!') {
                entry->positive = false;
                entry->target.erase(0, 1);
            }
            const std::string& t = entry->target;
            if (t == "-f")
                entry->fileTest = true;
            else if (t == "-d")
                entry->dirTest = true;
            else if (!t.empty() && (t[0] == '>' || t[0] == '=' || t[0] == '<'))
                entry->compareTest = true;
        } else if (tokens[0] == "RewriteRule") {
            entry->kind = EntryKind::kRule;
        } else {
            std::string what = "invalid command \"";
            what += tokens[0];
            what += "\".";
            result.messages.push_back(LineMessage(n, what));
            continue;
        }
        entry->host = host;
        entry->base = base;
        entry->subject = tokens[1];
        entry->line = n;
        if (count == 4 && tokens[3].size() > 2) {
            for (std::string_view f : Split(tokens[3].substr(1, tokens[3].size() - 2), ","))
                entry->flags.emplace_back(f);
        }
        // A rule's pattern is never expanded; everything else is.
        std::vector<std::string> seen;
        if (entry->kind == EntryKind::kCondition)
            ReportUnknownVariables(entry->subject, n, &seen, &result.messages);
        ReportUnknownVariables(entry->target, n, &seen, &result.messages);
        result.entries.push_back(std::move(entry));
    }
    return result;
}

void CompileRules(EntryList& entries, std::vector<std::string>* messages) {
    uint64_t budget = kRuleSetPatternBudget;
    for (auto& entry : entries) {
        // Engine switches carry no pattern worth compiling.
        if (entry->kind != EntryKind::kCondition && entry->kind != EntryKind::kRule) continue;
        if (entry->fileTest || entry->dirTest || entry->compareTest) continue;
        const std::string& pattern =
            entry->kind == EntryKind::kCondition ? entry->target : entry->subject;
        if (!BackReferencesBounded(pattern)) {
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
        const int rc = entry->Compile(pattern, entry->HasFlag("NC"), &error, &budget);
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
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::error_code ec;
    // Only a regular file: a directory or a FIFO of that name must not stall
    // or confuse the size check below.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::optional<std::string> out;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            try {
                std::string text(static_cast<size_t>(size), '\0');
                if (std::fread(text.data(), 1, text.size(), f) == text.size()) out = std::move(text);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace korva::rewrite
