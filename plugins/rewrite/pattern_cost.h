// A bound on what compiling a pattern costs. glibc's regcomp is fast on the
// patterns people write, but some short texts make it take minutes and
// gigabytes or overflow the stack: it copies the tree for every '+' and
// interval, keeps epsilon closures whose size grows with the square of the
// zero-width nodes (more so next to anchors, whose constraints copy nodes
// again), grows exponentially with loops around empty-matching parts after an
// anchor, and recurses once per group level; its matcher can recurse without
// bound on back-references inside repetitions. This estimate is read from the
// text alone, errs on the costly side, and is generous to ordinary rules.
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace korva::rewrite {

struct PatternCost {
    uint64_t nodes = 0;    // tree nodes once repetitions are copied out
    uint64_t epsilon = 0;  // zero-width nodes among them
    uint64_t anchors = 0;  // ^ $ \b \B \< \> \` \'
    uint64_t loops = 0;    // repetitions of parts that can match empty
    uint64_t backrefs = 0;
    uint64_t repeated_backrefs = 0;  // back-references inside a repetition
    bool nullable = true;  // the text can match the empty string
    uint64_t depth = 0;    // deepest group nesting
};

PatternCost EstimatePatternCost(std::string_view pattern);

// Whether glibc's matcher stays fast on a pattern's back-references: it
// tries every split of the text for them, which takes seconds and hundreds
// of megabytes when a repetition comes before one ("^/x/(.*)(.*)\2\1y$"
// on a few hundred bytes). Allowed are patterns without back-references and
// those anchored with '^' whose text up to the last back-reference holds no
// repetition and no top-level '|' ("^/(en|de)/\1/(.*)$").
bool BackReferencesBounded(std::string_view pattern);

// Whether one pattern of that cost may be compiled.
bool Affordable(const PatternCost& cost);
// A rough upper bound of the memory the compiled pattern keeps, in bytes.
uint64_t EstimatedBytes(const PatternCost& cost);

// What a whole rule set may spend on its compiled patterns.
// glibc keeps about 0.6 MB for a pattern such as "^/p1/[a-z]{1,255}\.html$",
// so that a thousand of them fit.
inline constexpr uint64_t kRuleSetPatternBudget = uint64_t{1} << 30;

}  // namespace korva::rewrite
