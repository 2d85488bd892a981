// Byte-string comparisons that ignore the case of ASCII letters, with the
// results of the C runtime's _stricmp. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva::platform {

constexpr unsigned char AsciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// _stricmp: both sides are lowered (ASCII letters only) and compared as
// unsigned bytes; negative, zero or positive. Lowering, not raising, decides
// how '_' and the other bytes between 'Z' and 'a' sort against letters.
constexpr int CompareNoCase(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = AsciiLower(static_cast<unsigned char>(a[i]));
        const int cb = AsciiLower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

// A copy with its ASCII letters lowered (other bytes as they are).
inline std::string AsciiLowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace korva::platform
