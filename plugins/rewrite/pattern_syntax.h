// Rule sets are written for Apache, whose patterns are Perl-compatible
// regular expressions; the module matches with glibc's POSIX extended ones.
// Most patterns mean the same in both, but some Perl syntax compiles under
// POSIX with another meaning ("\d" is the letter d, "[\.]" also takes a
// backslash) or not at all ("(?:"). TranslatePattern rewrites what has an
// exact POSIX equivalent and names what has none, so that no pattern is
// silently read differently. Pure; callable from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korva::rewrite {

// The most sub-match slots a match asks for: "(?:" becomes a capturing group,
// so group 9 of a pattern may be a later one in its translation.
inline constexpr int kMaxSubMatches = 32;

struct TranslatedPattern {
    std::string posix;   // the pattern for regcomp (REG_EXTENDED)
    bool icase = false;  // "(?i)" in front: compile case-insensitive
    // Group n (0 to 9) of the pattern as written is sub-match group[n] of
    // `posix`, below kMaxSubMatches; -1 when the pattern has no group n.
    std::array<int, 10> group{};
    // Empty when translated; else what the pattern uses that POSIX cannot
    // express, for the message ("a lazy quantifier (*?)").
    std::string refusal;
};

TranslatedPattern TranslatePattern(std::string_view pattern);

}  // namespace korva::rewrite
