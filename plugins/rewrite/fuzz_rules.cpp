// libFuzzer target: any bytes as a rule file. Parsing and compiling must
// neither crash nor leak, every entry must be well formed, and the file with
// its CR LF line ends written as LF must read the same.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/rewrite/pattern_syntax.h"
#include "plugins/rewrite/rules.h"

using namespace korva::rewrite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ParseResult parsed = ParseRules(text);
    const std::vector<std::string> parse_messages = parsed.messages;
    CompileRules(parsed.entries, &parsed.messages);
    for (const auto& entry : parsed.entries) {
        // A block host is never empty, and only conditions carry tests.
        if (entry->host.empty()) std::abort();
        if (entry->test != CondTest::kPattern && entry->kind != EntryKind::kCondition) std::abort();
        if (entry->matchable() && !entry->compiled) std::abort();
        if (entry->slots > static_cast<size_t>(kMaxSubMatches)) std::abort();
        // A rule's conditions are conditions of its own block, before it.
        for (const RewriteEntry* c : entry->conditions)
            if (c->kind != EntryKind::kCondition || c->host != entry->host || c->line >= entry->line) std::abort();
        const RuleFlags& f = entry->rule;
        if (f.redirect && (f.redirect < 300 || f.redirect > 399)) std::abort();
        if (f.status && (f.status < 400 || f.status > 599)) std::abort();
        if (f.redirect && f.status) std::abort();
    }
    for (const auto& m : parsed.messages)
        if (!std::string_view(m).starts_with("Rewrite rules error: ")) std::abort();
    // LF and CR LF line ends read alike, line numbers included (for texts
    // whose every CR ends a line: a lone CR is part of its line's text).
    std::string lf;
    lf.reserve(text.size());
    bool lone_cr = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (text[i] == '\r' && !crlf) lone_cr = true;
        if (!crlf) lf += text[i];
    }
    if (lone_cr) lf = text;
    const ParseResult other = ParseRules(lf);
    if (other.messages != parse_messages) std::abort();
    if (other.entries.size() != parsed.entries.size()) std::abort();
    for (size_t i = 0; i < other.entries.size(); ++i) {
        const RewriteEntry& a = *parsed.entries[i];
        const RewriteEntry& b = *other.entries[i];
        if (a.host != b.host || a.base != b.base || a.kind != b.kind || a.subject != b.subject ||
            a.target != b.target || a.flags != b.flags || a.line != b.line)
            std::abort();
        // Host keys are stable: normalising twice changes nothing.
        const std::string key = NormalizeHost(a.host);
        if (NormalizeHost(key) != key) std::abort();
    }
    RuleSet rules(std::move(parsed.entries));
    // Every entry is in one block, blocks in file order.
    size_t next = 0;
    for (const RuleSet::Block& block : rules.blocks()) {
        if (block.begin != next || block.end <= block.begin || block.host >= rules.hosts().size()) std::abort();
        next = block.end;
    }
    if (next != rules.entries().size()) std::abort();
    // The whole text as one pattern: a translation is refused or compiles
    // to what regcomp reads, and names its groups in order.
    const TranslatedPattern translated = TranslatePattern(text.substr(0, std::min<size_t>(text.size(), 512)));
    // A pattern with nothing Perl reads otherwise is taken as written.
    const std::string_view plain = text.substr(0, std::min<size_t>(text.size(), 512));
    if (plain.find_first_not_of("abcxyzABC019/.^$|*+?-_ ()") == std::string_view::npos &&
        plain.find("(?") == std::string_view::npos && plain.find("(*") == std::string_view::npos) {
        bool quantified_twice = false;
        for (size_t i = 1; i < plain.size(); ++i)
            quantified_twice = quantified_twice || (std::string_view("*+?").find(plain[i - 1]) != std::string_view::npos &&
                                                    (plain[i] == '?' || plain[i] == '+'));
        if (!quantified_twice && (!translated.refusal.empty() || translated.posix != plain)) std::abort();
    }
    if (translated.refusal.empty()) {
        int last = 0;
        for (size_t n = 1; n < 10; ++n) {
            if (translated.group[n] < 0) continue;
            if (translated.group[n] <= last || translated.group[n] >= kMaxSubMatches) std::abort();
            last = translated.group[n];
        }
    }
    return 0;
}
