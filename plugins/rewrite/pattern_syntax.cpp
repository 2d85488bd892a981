/*
 * Translates a Perl-style regular expression into a POSIX extended expression for glibc's regcomp,
 * or records in the result's refusal why it cannot. TranslatePattern builds a Translator whose Run
 * walks the input once, handing escapes, bracket classes and groups to their own methods, each of
 * which appends to out_ and advances i_. Every "(?:" becomes a plain POSIX group, so OpenGroup
 * records in result_.group where each of the first nine written capturing groups lands, and Escape
 * renumbers back-references through that map. The first refusal stops the walk, and posix is
 * filled only when nothing was refused.
 */
#include "plugins/rewrite/pattern_syntax.h"

#include <optional>

namespace korva::rewrite {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }

// Yields -1 for a non-hex byte, which the \x loops in ControlEscape test to stop reading digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte as a POSIX ERE atom that matches exactly that byte.
void AppendLiteral(std::string& out, char c) {
    // Braces are escaped as well, so a literal '{' can never start an ERE interval; '.' becomes
    // "\." while 'a' stays "a".
    static constexpr std::string_view kSpecial = ".[]()*+?{}|^$\\";
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
}

// What a Perl escape outside a class means, where it is one character:
// control characters and \xhh. Nothing for anything else.
std::optional<char> ControlEscape(std::string_view in, size_t* i) {
    // *i points at the letter after the backslash, and the callers pass a copy and adopt it only
    // when a character comes back.
    switch (in[*i]) {
        case 't': ++*i; return '\t';
        case 'n': ++*i; return '\n';
        case 'r': ++*i; return '\r';
        case 'f': ++*i; return '\f';
        case 'e': ++*i; return '\x1b';
        case 'a': ++*i; return '\a';
        case 'x': {
            size_t j = *i + 1;
            unsigned value = 0;
            if (j < in.size() && in[j] == '{') {
                size_t k = j + 1;
                int digits = 0;
                // The braced form reads at most three hex digits: "\x{41}" gives 'A'; a fourth
                // digit leaves k off the '}' and "\x{100}" exceeds 0xFF, so both yield nothing.
                while (k < in.size() && HexDigit(in[k]) >= 0 && digits < 3) {
                    value = value * 16 + static_cast<unsigned>(HexDigit(in[k++]));
                    ++digits;
                }
                if (digits == 0 || k >= in.size() || in[k] != '}' || value > 0xFF) return std::nullopt;
                *i = k + 1;
            } else {
                // The bare form takes at most two digits, so "\x414" is 'A' followed by a literal
                // '4'; "\x" with no digits leaves value 0 and is rejected below.
                int digits = 0;
                while (j < in.size() && HexDigit(in[j]) >= 0 && digits < 2) {
                    value = value * 16 + static_cast<unsigned>(HexDigit(in[j++]));
                    ++digits;
                }
                *i = j;
            }
            if (value == 0) return std::nullopt;  // a NUL would end the pattern
            return static_cast<char>(value);
        }
        default: return std::nullopt;
    }
}

// A Perl interval "{n}", "{n,}" or "{n,m}" at in[i]; its length, or 0 when the
// brace is a literal (as Perl reads "{", "{,3}" or "{a}").
size_t IntervalLength(std::string_view in, size_t i) {
    // For "{2,5}" this returns 5; "{,3}" returns 0 because no digit follows the brace, and "{2"
    // returns 0 for lack of a '}'.
    size_t j = i + 1;
    const size_t digits_start = j;
    while (j < in.size() && IsDigit(in[j])) ++j;
    if (j == digits_start) return 0;
    if (j < in.size() && in[j] == ',') {
        ++j;
        while (j < in.size() && IsDigit(in[j])) ++j;
    }
    if (j < in.size() && in[j] == '}') return j + 1 - i;
    return 0;
}

class Translator {
public:
    // A group entry of -1 marks a written group that has not been opened yet.
    explicit Translator(std::string_view in) : in_(in) { result_.group.fill(-1); }

    TranslatedPattern Run() {
        // Group 0, the whole match, is the same in both syntaxes.
        result_.group[0] = 0;
        // Only a leading "(?i)" is accepted, and it sets icase instead of producing text; Group
        // refuses it anywhere else.
        if (in_.starts_with("(?i)")) {
            result_.icase = true;
            i_ = 4;
        }
        bool after_quantifier = false;
        while (i_ < in_.size() && result_.refusal.empty()) {
            const char c = in_[i_];
            // after_quantifier is true only right after a quantifier, so "a*?" and "a{2}?" are
            // refused as lazy and "a++" as possessive, rather than being read by ERE as a second
            // quantifier.
            if (after_quantifier && (c == '?' || c == '+')) {
                Refuse(c == '?' ? "a lazy quantifier (*? +? or ?\?)" : "a possessive quantifier (*+ ++ or ?+)");
                break;
            }
            after_quantifier = false;
            switch (c) {
                case '\\': Escape(); break;
                case '[': Class(); break;
                case '(': Group(); break;
                // These mean the same in ERE and Perl and are copied as they are.
                case ')':
                case '.':
                case '^':
                case '$':
                case '|':
                    out_ += c;
                    ++i_;
                    break;
                case '*':
                case '+':
                case '?':
                    out_ += c;
                    ++i_;
                    after_quantifier = true;
                    break;
                case '{':
                    // A Perl interval carries over verbatim; any other brace is literal to Perl
                    // and is therefore escaped.
                    if (const size_t length = IntervalLength(in_, i_)) {
                        out_.append(in_, i_, length);
                        i_ += length;
                        after_quantifier = true;
                    } else {
                        out_ += "\\{";
                        ++i_;
                    }
                    break;
                case '}':
                    out_ += "\\}";
                    ++i_;
                    break;
                default:
                    out_ += c;
                    ++i_;
                    break;
            }
        }
        // On a refusal posix keeps its default, and the partial out_ is dropped.
        if (result_.refusal.empty()) result_.posix = std::move(out_);
        return std::move(result_);
    }

private:
    // Keeps only the first reason, so later calls made while unwinding cannot replace it.
    void Refuse(std::string what) {
        if (result_.refusal.empty()) result_.refusal = std::move(what);
    }

    void Escape() {
        if (i_ + 1 >= in_.size()) {
            Refuse("a backslash at its end");
            return;
        }
        const char c = in_[i_ + 1];
        i_ += 2;
        // A second digit after the reference is refused rather than guessing whether it belongs to
        // the number.
        if (c >= '1' && c <= '9') {
            if (i_ < in_.size() && IsDigit(in_[i_])) {
                Refuse(std::string("the back-reference \\") + c + in_[i_] + "...");
                return;
            }
            const int group = result_.group[static_cast<size_t>(c - '0')];
            // The written number is mapped to its POSIX number, and a negative entry means that
            // group has not been opened at this point.
            if (group < 0 || group >= groups_open_end_) {
                Refuse(std::string("a back-reference (\\") + c + ") to a group that comes after it");
                return;
            }
            // For example, "(?:a)(b)\1" becomes "(a)(b)\2"; once enough "(?:" groups precede it
            // the number passes 9, which an ERE back-reference cannot express.
            if (group > 9) {
                Refuse(std::string("the back-reference \\") + c + ", which becomes group " + std::to_string(group) +
                       " once (?: groups count");
                return;
            }
            out_ += '\\';
            out_ += static_cast<char>('0' + group);
            return;
        }
        switch (c) {
            // Perl shorthands become explicit bracket expressions, and \A and \z become the ERE
            // anchors.
            case 'd': out_ += "[0-9]"; return;
            case 'D': out_ += "[^0-9]"; return;
            case 'w': out_ += "[0-9A-Za-z_]"; return;
            case 'W': out_ += "[^0-9A-Za-z_]"; return;
            case 's': out_ += "[[:space:]]"; return;
            case 'S': out_ += "[^[:space:]]"; return;
            case 'b': out_ += "\\b"; return;  // glibc's word boundary is Perl's
            case 'B': out_ += "\\B"; return;
            case 'A': out_ += '^'; return;
            case 'z': out_ += '$'; return;
            default: break;
        }
        // An alphanumeric escape not handled above is accepted only as a control character or \x
        // byte, which AppendLiteral then escapes if needed; `at` starts on the letter itself.
        if (IsAlnum(c)) {
            size_t at = i_ - 1;
            if (std::optional<char> ch = ControlEscape(in_, &at)) {
                i_ = at;
                AppendLiteral(out_, *ch);
                return;
            }
            Refuse(std::string("the escape \\") + c);
            return;
        }
        // An escaped punctuation character is that character; "\<" and "\>"
        // are word anchors to glibc but plain brackets to Perl.
        AppendLiteral(out_, c);
    }

    void Group() {
        // Perl control verbs such as "(*FAIL)" start with "(*".
        if (i_ + 1 < in_.size() && in_[i_ + 1] == '*') {
            Refuse("a control verb ((*...))");
            return;
        }
        // A "(" not followed by "?" is an ordinary capturing group.
        if (i_ + 1 >= in_.size() || in_[i_ + 1] != '?') {
            ++i_;
            OpenGroup(true);
            return;
        }
        const std::string_view rest = in_.substr(i_ + 2);
        if (rest.starts_with(":")) {
            // A "(?:" group becomes a plain POSIX group, which still takes a number in the
            // translation.
            i_ += 3;
            OpenGroup(false);
        } else if (rest.starts_with("=") || rest.starts_with("!")) {
            Refuse("a lookahead ((?= or (?!)");
        } else if (rest.starts_with("<=") || rest.starts_with("<!")) {
            Refuse("a lookbehind ((?<= or (?<!)");
        } else if (rest.starts_with("<") || rest.starts_with("P<") || rest.starts_with("'")) {
            // A named group is an ordinary numbered one.
            const char close = rest[0] == '\'' ? '\'' : '>';
            // In "(?<id>x)" rest is "<id>x)" and end is 3, so i_ advances six bytes to the 'x';
            // the name itself is dropped.
            const size_t end = rest.find(close, 1);
            if (end == std::string_view::npos) {
                Refuse("an unterminated group name");
                return;
            }
            i_ += 2 + end + 1;
            OpenGroup(true);
        } else if (rest.starts_with("i)")) {
            Refuse("the option (?i) other than at its start");
        } else {
            // The message names the first character after "(?", e.g. "(?#" or "(?P=".
            Refuse("the group syntax (?" + std::string(rest.substr(0, 1)));
        }
    }

    // posix_groups_ counts every emitted group; only the first nine capturing groups are mapped,
    // since back-references take one digit, and a mapped group whose POSIX number reaches
    // kMaxSubMatches is refused.
    void OpenGroup(bool capturing) {
        ++posix_groups_;
        out_ += '(';
        if (capturing) {
            ++groups_;
            if (groups_ <= 9) {
                if (posix_groups_ >= kMaxSubMatches) {
                    Refuse("too many (?: groups before group " + std::to_string(groups_));
                    return;
                }
                result_.group[static_cast<size_t>(groups_)] = posix_groups_;
            }
        }
        // Back-references may name only groups that have been opened;
        // whether they are closed is left to the compiler.
        groups_open_end_ = posix_groups_ + 1;
    }

    // One member of a Perl class at in_[i_]: a byte, or a POSIX class text.
    struct Member {
        // When is_class is set, text holds the POSIX class text to insert; otherwise ch is the
        // single byte.
        bool is_class = false;
        char ch = 0;
        std::string text;
    };

    // Reads one member and advances i_ past it; nothing comes back at the end of the input or
    // after a refusal.
    std::optional<Member> ClassMember() {
        if (i_ >= in_.size()) return std::nullopt;
        const char c = in_[i_];
        // Only "[:name:]" is translated; Perl's "word" class becomes "[:alnum:]_".
        if (c == '[' && i_ + 1 < in_.size() && (in_[i_ + 1] == ':' || in_[i_ + 1] == '.' || in_[i_ + 1] == '=')) {
            if (in_[i_ + 1] != ':') {
                Refuse("a collating element ([. or [=) in a class");
                return std::nullopt;
            }
            const size_t end = in_.find(":]", i_ + 2);
            if (end == std::string_view::npos) {
                Refuse("an unterminated [: class");
                return std::nullopt;
            }
            const std::string_view name = in_.substr(i_ + 2, end - i_ - 2);
            i_ = end + 2;
            static constexpr std::string_view kNames[] = {"alpha", "digit", "alnum", "upper", "lower", "space",
                                                           "punct", "print", "graph", "cntrl", "xdigit", "blank"};
            for (std::string_view known : kNames)
                if (name == known) return Member{true, 0, "[:" + std::string(name) + ":]"};
            if (name == "word") return Member{true, 0, "[:alnum:]_"};
            Refuse("the class [:" + std::string(name) + ":]");
            return std::nullopt;
        }
        // An unescaped byte, including '^', '[' or '-', is a plain member, and Class decides where
        // it goes.
        if (c != '\\') {
            ++i_;
            return Member{false, c, {}};
        }
        if (i_ + 1 >= in_.size()) {
            Refuse("an unterminated [");
            return std::nullopt;
        }
        const char e = in_[i_ + 1];
        i_ += 2;
        switch (e) {
            case 'd': return Member{true, 0, "[:digit:]"};
            case 's': return Member{true, 0, "[:space:]"};
            case 'w': return Member{true, 0, "[:alnum:]_"};
            // Inside a class Perl reads \b as backspace, not a word boundary.
            case 'b': return Member{false, '\b', {}};
            default: break;
        }
        // Negated shorthands cannot be merged into a POSIX bracket expression, so they are
        // refused.
        if (e == 'D' || e == 'S' || e == 'W') {
            Refuse(std::string("\\") + e + " inside a class");
            return std::nullopt;
        }
        if (IsAlnum(e)) {
            size_t at = i_ - 1;
            if (std::optional<char> ch = ControlEscape(in_, &at)) {
                i_ = at;
                return Member{false, *ch, {}};
            }
            Refuse(std::string("the escape \\") + e + " inside a class");
            return std::nullopt;
        }
        // The byte is emitted without a backslash, since in POSIX a backslash inside brackets
        // would be a member itself.
        return Member{false, e, {}};  // "\]", "\\", "\-", "\." and the like
    }

    // A Perl class rewritten for POSIX, where a backslash is an ordinary
    // member, ']' must come first, '-' last and '^' not first.
    void Class() {
        // Members are collected first: ']', '^', '[' and '-' only set flags and are placed at the
        // end where POSIX needs them.
        ++i_;
        bool negate = false;
        if (i_ < in_.size() && in_[i_] == '^') {
            negate = true;
            ++i_;
        }
        bool right = false, caret = false, left = false, dash = false;
        std::string body;
        bool first = true;
        for (;;) {
            if (i_ >= in_.size()) {
                Refuse("an unterminated [");
                return;
            }
            // A ']' as the first member is literal, as in Perl's "[]a]".
            if (in_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            std::optional<Member> lo = ClassMember();
            if (!lo) return;
            // A plain member followed by '-' that does not end the class starts a range; "[a-]"
            // keeps the dash literal.
            if (!lo->is_class && i_ + 1 < in_.size() && in_[i_] == '-' && in_[i_ + 1] != ']') {
                ++i_;
                std::optional<Member> hi = ClassMember();
                if (!hi) return;
                if (hi->is_class) {
                    Refuse("a range ending in a class");
                    return;
                }
                const auto a = static_cast<unsigned char>(lo->ch), b = static_cast<unsigned char>(hi->ch);
                if (a > b) {
                    Refuse("a range out of order");
                    return;
                }
                // Endpoints among these would need the special positions used below, so such
                // ranges are refused.
                static constexpr std::string_view kAwkward = "[]-^";
                if (kAwkward.find(lo->ch) != std::string_view::npos ||
                    kAwkward.find(hi->ch) != std::string_view::npos) {
                    Refuse("a range from or to one of [ ] - ^");
                    return;
                }
                body += lo->ch;
                body += '-';
                body += hi->ch;
                continue;
            }
            if (lo->is_class) {
                body += lo->text;
            } else if (lo->ch == ']') {
                right = true;
            } else if (lo->ch == '^') {
                caret = true;
            } else if (lo->ch == '[') {
                left = true;
            } else if (lo->ch == '-') {
                dash = true;
            } else {
                body += lo->ch;
            }
        }
        // A class holding only '^' becomes "\^", since "[^]" would be read as a negation.
        if (!negate && !right && body.empty() && !left && caret && !dash) {
            out_ += "\\^";  // "[^]" would be a negation
            return;
        }
        out_ += '[';
        if (negate) out_ += '^';
        // ']' goes first, where POSIX takes it literally.
        if (right) out_ += ']';
        out_ += body;
        if (left) out_ += '[';
        if (caret) {
            // Never first: after "[" alone it would negate; "[-^]" keeps both.
            if (!negate && !right && body.empty() && !left) {
                // With '^' as the only member besides '-', "[-^]" places it second and uses up the
                // dash.
                out_ += "-^";
                dash = false;
            } else {
                out_ += '^';
            }
        }
        // '-' goes last, where it cannot form a range.
        if (dash) out_ += '-';
        out_ += ']';
    }

    std::string_view in_;
    size_t i_ = 0;
    std::string out_;
    // Capturing groups as written, including those past nine that are not mapped.
    int groups_ = 0;        // capturing groups as written
    int posix_groups_ = 0;  // groups of the translation
    // One past the highest POSIX group opened so far; mapped back-references must fall below it.
    int groups_open_end_ = 1;
    TranslatedPattern result_;
};

}  // namespace

// Each call uses a fresh Translator, so calls share no state.
TranslatedPattern TranslatePattern(std::string_view pattern) {
    return Translator(pattern).Run();
}

}  // namespace korva::rewrite
