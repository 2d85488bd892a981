// The rewrite rule file: its text turned into one entry list in file order,
// with every pattern compiled once. Parsing and compiling are pure (text in,
// entries and messages out); a RuleSet is immutable once built, so any number
// of threads may read it and match its patterns at the same time.
#pragma once

#include <regex.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korva::rewrite {

enum class EntryKind : int32_t { kEngineOff = 0, kEngineOn = 1, kCondition = 2, kRule = 3 };

// One engine switch, condition or rule. Owns its compiled pattern.
class RewriteEntry {
public:
    RewriteEntry() = default;
    ~RewriteEntry();
    RewriteEntry(const RewriteEntry&) = delete;
    RewriteEntry& operator=(const RewriteEntry&) = delete;

    std::string host;  // the block's host text as written (see NormalizeHost)
    std::string base;  // RewriteBase in force (conditions and rules)
    EntryKind kind = EntryKind::kEngineOff;
    bool compiled = false;  // a compilation was attempted
    bool positive = true;   // false: condition negated with '!'
    bool fileTest = false;
    bool dirTest = false;
    bool compareTest = false;
    std::string subject;  // TestString of a condition, Pattern of a rule
    std::string target;   // CondPattern (without '!') or Substitution
    std::vector<std::string> flags;
    unsigned long line = 0;  // where the entry was read, for messages

    bool HasFlag(std::string_view flag) const;
    // Whether the compiled pattern is usable; a pattern that failed to
    // compile never matches.
    bool matchable() const { return regex_ok_; }
    // regexec with `nmatch` slots; false when the pattern is unusable.
    // A pattern not anchored with '^' is first tried as "^.*(pattern)"
    // without sub-matches, which glibc answers in one pass, where searching
    // starts over at every position of the text (40 ms for "a.*b" on 4 KB).
    bool Match(const char* text, size_t nmatch, regmatch_t* slots) const;

    // Compiles `pattern` (POSIX extended, case-insensitive with `icase`).
    // Returns 0 or the compiler's error code; `error` gets its text. A
    // pattern too costly to compile (see pattern_cost.h), or one that would
    // take the rule set past `*budget` bytes, fails as when memory runs out.
    int Compile(const std::string& pattern, bool icase, std::string* error,
                uint64_t* budget = nullptr);

private:
    regex_t regex_{};
    bool regex_ok_ = false;
    regex_t probe_{};  // "^.*(pattern)" with REG_NOSUB, for unanchored patterns
    bool probe_ok_ = false;
};

using EntryList = std::vector<std::unique_ptr<RewriteEntry>>;

// A host name as blocks and requests are compared: ASCII lower case, and a
// trailing dot of the name dropped ("Example.COM.:8080" is
// "example.com:8080"); a port stays part of it.
std::string NormalizeHost(std::string_view host);

// The entry list after loading, with each host's entries gathered in file
// order so that a request only walks the entries of its own host.
class RuleSet {
public:
    explicit RuleSet(EntryList entries);
    const EntryList& entries() const { return entries_; }
    // The entries whose host names the same host as `host` (NormalizeHost on
    // both sides); null when none.
    const std::vector<const RewriteEntry*>* ForHost(std::string_view host) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    EntryList entries_;
    std::unordered_map<std::string, std::vector<const RewriteEntry*>, Hash, std::equal_to<>> by_host_;
};

struct ParseResult {
    EntryList entries;
    std::vector<std::string> messages;  // in the order the faults were found
};

// Reads the rule file text (it ends at the first NUL; lines end with LF or
// CR LF) into entries without compiling anything. Never fails; faulty lines,
// and %{NAME} references that no server variable answers, become messages.
ParseResult ParseRules(std::string_view text);

// Whether a %{NAME} reference has a value at request time: a variable the
// host sets for every request, an HTTP_* header variable, or one of the
// names the evaluator derives itself (REQUEST_FILENAME, THE_REQUEST,
// REQUEST_SCHEME, HTTP:Header).
bool IsKnownVariable(std::string_view name);

// Compiles the pattern of every entry that needs one, in list order, and
// appends a message for each pattern that does not compile.
void CompileRules(EntryList& entries, std::vector<std::string>* messages);

// The longest regerror text a message carries.
inline constexpr size_t kRegErrorTextMax = 127;

// Reads a whole file in binary mode. Nothing when it cannot be opened or read
// completely.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Helpers shared with the evaluator.
bool IsSpace(unsigned char c);
std::string_view Trim(std::string_view text);
// Splits at `delim`: empty pieces between delimiters count, a trailing empty
// piece does not, an empty text gives none.
std::vector<std::string_view> Split(std::string_view text, std::string_view delim);

}  // namespace korva::rewrite
