// Code pages: GBK (Windows code page 936) to and from UTF-8, the system ANSI
// code page (UTF-8 here), and scanning of GBK text that never takes the trail
// byte of a double-byte character for an ASCII one. All functions are pure
// and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva::platform {

// GBK to UTF-8. Never fails: a byte that starts no valid GBK character comes
// out as U+FFFD and decoding goes on with the next byte.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to GBK. Never fails: a character GBK cannot hold comes out as one '?'
// (WideCharToMultiByte's default character), each byte of a malformed UTF-8
// sequence as one '?'.
std::string Utf8ToGbk(std::string_view utf8);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// The system ANSI code page is UTF-8 on Linux: these pass valid text through
// unchanged and replace each byte of a malformed sequence by U+FFFD, so that
// what leaves them is always valid UTF-8.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// A GBK lead byte (0x81-0xFE). It starts a double-byte character when the
// next byte is a GBK trail byte (0x40-0x7E, 0x80-0xFE); otherwise it stands
// alone, so a damaged text never hides the ASCII byte after it.
constexpr bool IsGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
constexpr bool IsGbkTrailByte(unsigned char c) {
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE);
}

// Offset of the last single byte equal to `c` in GBK `text`, never a trail
// byte; npos when there is none.
std::size_t GbkFindLast(std::string_view text, char c);
// Offset of the first such byte at or after `from` (`from` must be a
// character boundary); npos when there is none.
std::size_t GbkFindFirst(std::string_view text, char c, std::size_t from = 0);
// ASCII letters lowered, double-byte characters left whole.
std::string GbkAsciiLower(std::string_view text);

}  // namespace korva::platform
