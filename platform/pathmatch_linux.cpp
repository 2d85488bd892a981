#include "platform/pathmatch.h"

#include "platform/strings.h"

namespace korva::platform {

namespace {

// Length of the character at `i`: a whole UTF-8 sequence, or one byte where
// the text is not UTF-8.
std::size_t CharLength(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    if (c >= 0xF5) n = 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

// One pattern without ';'. A mismatch after a '*' retries from the last '*'
// with the name one character further on: the earlier stars never need to
// move again, so there is no exponential backtracking.
bool MatchOne(std::string_view name, std::string_view pat) {
    std::size_t n = 0, p = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pat.size() && pat[p] == '?') {
            ++p;
            n += CharLength(name, n);
        } else if (p < pat.size() && AsciiLower(static_cast<unsigned char>(pat[p])) ==
                                         AsciiLower(static_cast<unsigned char>(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            resume += CharLength(name, resume);
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

}  // namespace

bool PathMatchSpec(std::string_view name, std::string_view patterns) {
    if (patterns == "*.*") return true;
    while (!patterns.empty()) {
        while (!patterns.empty() && patterns.front() == ' ') patterns.remove_prefix(1);
        const std::size_t semi = patterns.find(';');
        if (MatchOne(name, patterns.substr(0, semi))) return true;
        if (semi == std::string_view::npos) break;
        patterns.remove_prefix(semi + 1);
    }
    return false;
}

}  // namespace korva::platform
