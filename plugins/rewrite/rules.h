// The rewrite rule file: its text turned into one entry list in file order,
// with every pattern compiled once. Parsing and compiling are pure (text in,
// entries and messages out); a RuleSet is immutable once built, so any number
// of threads may read it and match its patterns at the same time.
#pragma once

#include <regex.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korva::rewrite {

enum class EntryKind : int32_t { kEngineOff = 0, kEngineOn = 1, kCondition = 2, kRule = 3 };

// What a condition tests (Apache's CondPattern forms).
enum class CondTest : uint8_t {
    kPattern,       // a regular expression
    kFile,          // -f: a regular file
    kNonEmptyFile,  // -s: a regular file with at least one byte
    kDirectory,     // -d
    kLink,          // -l, -L, -h: a symbolic link (not followed)
    kExecutable,    // -x: execute permission for anyone
    kLess,          // <text, <=text, =text, >text, >=text: TestString against text
    kLessEqual,
    kEqual,
    kGreater,
    kGreaterEqual,
    kIntLess,       // -lt, -le, -eq (and -ne, negated), -gt, -ge: as integers
    kIntLessEqual,
    kIntEqual,
    kIntGreater,
    kIntGreaterEqual,
    kNever,         // a test the module does not support: it never holds
};

// A rule's flags, read once at load (Apache's names, long or short, in any case).
struct RuleFlags {
    bool last = false;       // L
    bool end = false;        // END
    bool chain = false;      // C: a rule that does not apply skips the next one
    bool nocase = false;     // NC
    bool qsa = false;        // QSA
    bool qsd = false;        // QSD
    bool qsl = false;        // QSL: the query starts at the last '?'
    bool noescape = false;   // NE: back-references unescaped in a redirect
    bool escape_backrefs = false;  // B
    bool backref_noplus = false;   // BNP: with B, a blank is %20, not '+'
    std::string backref_escapes;   // B=chars: only these are escaped
    bool forbidden = false;  // F
    bool gone = false;       // G
    int redirect = 0;        // R: the 3xx status, else 0
    int status = 0;          // R=4xx/5xx: answered with this status
    int skip = 0;            // S=n
    std::vector<std::string> env;  // E=NAME:VALUE, E=!NAME
};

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
    bool positive = true;   // false: condition or rule pattern negated with '!'
    CondTest test = CondTest::kPattern;  // conditions
    bool or_next = false;   // conditions: [OR]
    bool nocase = false;    // [NC]
    std::string subject;  // TestString of a condition, Pattern of a rule (without '!')
    std::string target;   // CondPattern (without '!' and operator) or Substitution
    std::vector<std::string> flags;  // the flag texts as written, without blanks
    RuleFlags rule;                  // rules: the flags read
    // Rules: their conditions, in file order (entries of the same list).
    std::vector<const RewriteEntry*> conditions;
    unsigned long line = 0;  // where the entry was read, for messages
    // Group n of the pattern as written is sub-match slot group[n] (see
    // pattern_syntax.h); -1: no such group.
    std::array<int, 10> group{0, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // Sub-match slots a match must fill for the references that use this
    // entry's groups ($N for a rule, %N for a condition); 0: none.
    size_t slots = 0;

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

// The entry list after loading, cut into its blocks. A request is served by
// every block whose host names the request's site: its own Host spelt any
// way (NormalizeHost), or a host the server says it serves alike.
class RuleSet {
public:
    struct Block {
        size_t host;  // index into hosts()
        size_t begin, end;  // entries()[begin, end)
    };

    explicit RuleSet(EntryList entries);
    const EntryList& entries() const { return entries_; }
    const std::vector<Block>& blocks() const { return blocks_; }
    // The distinct block hosts (by NormalizeHost), as first written.
    const std::vector<std::string>& hosts() const { return hosts_; }
    // The index in hosts() of the host that `host` names; -1 when none.
    long HostIndex(std::string_view host) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    EntryList entries_;
    std::vector<Block> blocks_;
    std::vector<std::string> hosts_;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> host_index_;
};

struct ParseResult {
    EntryList entries;
    std::vector<std::string> messages;  // in the order the faults were found
};

// Reads the rule file text (it ends at the first NUL; lines end with LF or
// CR LF) into entries without compiling anything, each rule with its
// conditions. Never fails; faulty lines, what the module does not support,
// and %{NAME} references that no server variable answers become messages.
ParseResult ParseRules(std::string_view text);

// Whether a %{NAME} reference has a value at request time: a variable the
// host sets for every request, an HTTP_* header variable, an ENV:NAME of the
// request's environment, or one of the names the evaluator derives itself
// (REQUEST_FILENAME, THE_REQUEST, REQUEST_SCHEME, HTTP:Header). A known name
// that a request does not answer reads as empty, as in Apache.
bool IsKnownVariable(std::string_view name);

// Compiles the pattern of every entry that needs one, in list order, and
// appends a message for each pattern that does not compile or that uses
// Perl syntax without a POSIX equivalent (such a rule never applies, such
// a condition never holds).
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
