#include "plugins/rewrite/pattern_cost.h"

#include <algorithm>
#include <vector>

namespace korva::rewrite {

namespace {

constexpr uint64_t kSaturated = uint64_t{1} << 62;

uint64_t Add(uint64_t a, uint64_t b) { return std::min(kSaturated, a + b); }
uint64_t Mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

PatternCost Atom(uint64_t epsilon, uint64_t anchors, bool nullable, uint64_t backrefs = 0) {
    PatternCost c;
    c.nodes = 1;
    c.epsilon = epsilon;
    c.anchors = anchors;
    c.nullable = nullable;
    c.backrefs = backrefs;
    return c;
}

PatternCost Concat(const PatternCost& a, const PatternCost& b) {
    PatternCost c;
    c.nodes = Add(a.nodes, b.nodes);
    c.epsilon = Add(a.epsilon, b.epsilon);
    c.anchors = Add(a.anchors, b.anchors);
    c.loops = Add(a.loops, b.loops);
    c.backrefs = Add(a.backrefs, b.backrefs);
    c.repeated_backrefs = Add(a.repeated_backrefs, b.repeated_backrefs);
    c.nullable = a.nullable && b.nullable;
    c.depth = std::max(a.depth, b.depth);
    return c;
}

PatternCost Alternate(const PatternCost& a, const PatternCost& b) {
    PatternCost c = Concat(a, b);
    c.nodes = Add(c.nodes, 1);  // the alternation node
    c.epsilon = Add(c.epsilon, 1);
    c.nullable = a.nullable || b.nullable;
    return c;
}

// `copies` copies of `c`, of which those past `required` are optional.
// Only optional copies and the loop add zero-width nodes: an exact count
// ("[0-9]{4}") is plain concatenation.
PatternCost Repeat(const PatternCost& c, uint64_t copies, uint64_t required) {
    PatternCost r;
    const uint64_t joins = Add(copies > required ? copies - required : 0, 1);  // optional and loop nodes
    r.nodes = Add(Mul(c.nodes, copies), joins);
    r.epsilon = Add(Mul(c.epsilon, copies), joins);
    r.anchors = Mul(c.anchors, copies);
    r.loops = Add(Mul(c.loops, copies), c.nullable ? copies : 0);
    r.backrefs = Mul(c.backrefs, copies);
    r.repeated_backrefs = r.backrefs;
    r.nullable = c.nullable || required == 0;
    r.depth = c.depth;
    return r;
}

// An interval "{m}", "{m,}", "{,n}" or "{m,n}" at text[i] == '{'. False when
// the text is none (regcomp then takes the brace literally or fails).
bool ReadInterval(std::string_view text, size_t i, uint64_t* copies, uint64_t* required,
                  size_t* end) {
    size_t j = i + 1;
    auto number = [&](uint64_t* value) {
        bool any = false;
        *value = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            *value = std::min(kSaturated, *value * 10 + static_cast<uint64_t>(text[j] - '0'));
            ++j;
            any = true;
        }
        return any;
    };
    uint64_t low = 0, high = 0;
    const bool has_low = number(&low);
    bool has_high = false, comma = false;
    if (j < text.size() && text[j] == ',') {
        comma = true;
        ++j;
        has_high = number(&high);
    }
    if (j >= text.size() || text[j] != '}' || (!has_low && !has_high)) return false;
    *end = j + 1;
    *required = low;
    *copies = comma ? (has_high ? std::max(high, low) : Add(low, 1)) : std::max<uint64_t>(low, 1);
    return true;
}

// Past the bracket expression that starts at text[i] == '['.
size_t SkipBracket(std::string_view text, size_t i) {
    size_t j = i + 1;
    if (j < text.size() && text[j] == '^') ++j;
    if (j < text.size() && text[j] == ']') ++j;
    while (j < text.size() && text[j] != ']') {
        if (text[j] == '[' && j + 1 < text.size() &&
            (text[j + 1] == ':' || text[j + 1] == '.' || text[j + 1] == '=')) {
            const char kind = text[j + 1];
            size_t close = j + 2;
            while (close + 1 < text.size() && !(text[close] == kind && text[close + 1] == ']')) ++close;
            j = close + 2;
            continue;
        }
        ++j;
    }
    return std::min(j + 1, text.size());
}

struct Frame {
    PatternCost alternatives;
    bool has_alternatives = false;
    PatternCost sequence;  // the current alternative, without `last`
    PatternCost last;      // what a following repetition applies to
    bool has_last = false;
};

void Push(Frame& f, const PatternCost& c) {
    if (f.has_last) f.sequence = Concat(f.sequence, f.last);
    f.last = c;
    f.has_last = true;
}

void EndAlternative(Frame& f) {
    if (f.has_last) f.sequence = Concat(f.sequence, f.last);
    f.alternatives = f.has_alternatives ? Alternate(f.alternatives, f.sequence) : f.sequence;
    f.has_alternatives = true;
    f.sequence = PatternCost{};
    f.has_last = false;
}

PatternCost Close(Frame& f) {
    EndAlternative(f);
    return f.alternatives;
}

}  // namespace

PatternCost EstimatePatternCost(std::string_view pattern) {
    std::vector<Frame> stack(1);
    auto close_group = [&] {
        PatternCost group = Close(stack.back());
        stack.pop_back();
        group.nodes = Add(group.nodes, 2);  // the group's open and close nodes
        group.epsilon = Add(group.epsilon, 2);
        group.depth = Add(group.depth, 1);
        Push(stack.back(), group);
    };
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        Frame& f = stack.back();
        if (c == '(') {
            stack.emplace_back();
            ++i;
        } else if (c == ')' && stack.size() > 1) {
            close_group();
            ++i;
        } else if (c == '|') {
            EndAlternative(f);
            ++i;
        } else if ((c == '*' || c == '?' || c == '+' || c == '{') && f.has_last) {
            uint64_t copies = 1, required = c == '+' ? 1 : 0;
            size_t end = i + 1;
            if (c == '{' && !ReadInterval(pattern, i, &copies, &required, &end)) {
                Push(f, Atom(0, 0, false));  // a literal brace
                ++i;
                continue;
            }
            if (c == '+') copies = 2;  // compiled as "xx*"
            f.last = Repeat(f.last, copies, required);
            i = end;
        } else if (c == '[') {
            Push(f, Atom(0, 0, false));
            i = SkipBracket(pattern, i);
        } else if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[i + 1];
            if (e == 'b' || e == 'B' || e == '<' || e == '>' || e == '`' || e == '\'')
                Push(f, Atom(1, 1, true));
            else if (e >= '1' && e <= '9')
                Push(f, Atom(1, 0, true, 1));  // a back-reference may match empty
            else
                Push(f, Atom(0, 0, false));
            i += 2;
        } else if (c == '^' || c == '$') {
            // An anchor constrains the closures of the zero-width nodes next
            // to it; one at either end of the pattern beside a plain
            // character ("^/p/…\\.html$") has none to constrain.
            bool leading = c == '^' && i == 0 && pattern.size() > 1 &&
                           std::string_view("()|*+?{^$\\").find(pattern[1]) == std::string_view::npos;
            if (leading) {  // and that character must not be optional
                const size_t after = pattern[1] == '[' ? SkipBracket(pattern, 1) : 2;
                leading = after >= pattern.size() || std::string_view("*?{").find(pattern[after]) == std::string_view::npos;
            }
            const bool trailing = c == '$' && i + 1 == pattern.size() && stack.size() == 1 && f.has_last &&
                                  !f.last.nullable && f.last.nodes == 1;
            Push(f, Atom(1, leading || trailing ? 0 : 1, true));
            ++i;
        } else {
            Push(f, Atom(0, 0, false));
            ++i;
        }
    }
    while (stack.size() > 1) close_group();  // regcomp parses these before it fails
    PatternCost total = Close(stack.back());
    return total;
}

// Limits measured against glibc 2.36: a pattern at any of them compiles in
// well under a second and less than a hundred megabytes.
bool Affordable(const PatternCost& c) {
    constexpr uint64_t kMaxNodes = 65536;
    constexpr uint64_t kMaxEpsilon = 2048;
    constexpr uint64_t kMaxAnchoredEpsilon = 4096;  // epsilon nodes times (1 + anchors)
    constexpr uint64_t kMaxLoops = 64;
    constexpr uint64_t kMaxAnchoredLoops = 16;  // loops times anchors
    constexpr uint64_t kMaxDepth = 128;
    constexpr uint64_t kMaxBackrefs = 9;

    if (c.nodes > kMaxNodes || c.epsilon > kMaxEpsilon || c.depth > kMaxDepth) return false;
    if (c.backrefs > kMaxBackrefs || c.repeated_backrefs > 0) return false;
    if (c.anchors == 0) return c.loops <= kMaxLoops;
    return Mul(c.epsilon, Add(c.anchors, 1)) <= kMaxAnchoredEpsilon &&
           Mul(c.loops, c.anchors) <= kMaxAnchoredLoops;
}

// Calibrated on glibc 2.36: about 80 bytes a node, and closures of about
// 10 bytes for each pair of zero-width nodes, twice that next to anchors.
uint64_t EstimatedBytes(const PatternCost& c) {
    const uint64_t closure = Mul(c.epsilon, c.epsilon);
    return Add(Add(Mul(128, c.nodes), Mul(12, closure)), Mul(12, Mul(closure, c.anchors)));
}

bool BackReferencesBounded(std::string_view pattern) {
    size_t last = std::string_view::npos;  // where the last back-reference ends
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '[') {
            i = SkipBracket(pattern, i) - 1;
        } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] >= '1' && pattern[i + 1] <= '9') last = i + 2;
            ++i;
        }
    }
    if (last == std::string_view::npos) return true;
    if (pattern.empty() || pattern[0] != '^') return false;
    int depth = 0;
    for (size_t i = 1; i < last; ++i) {
        const char c = pattern[i];
        if (c == '[') {
            i = SkipBracket(pattern, i) - 1;
        } else if (c == '\\') {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '*' || c == '+' || c == '?' || c == '{' || (c == '|' && depth <= 0)) {
            return false;
        }
    }
    return true;
}

}  // namespace korva::rewrite
