#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace korva::platform {

namespace {

// iconv descriptors carry state, so each thread keeps its own pair.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (Usable()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; at a byte sequence that cannot be converted, `skip`
    // tells how many input bytes to drop and `replacement` is emitted.
    template <typename Skip>
    std::string Run(std::string_view in, std::string_view replacement, Skip skip) {
        if (!Usable()) {
            // Without the C library's conversion modules only ASCII, which
            // both sides share, can pass; nothing is thrown at the caller.
            std::string out;
            for (char c : in) {
                if (static_cast<unsigned char>(c) < 0x80) {
                    out.push_back(c);
                } else {
                    out.append(replacement);
                }
            }
            return out;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // initial state
        std::string out;
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        std::size_t used = 0;
        while (src_left > 0) {
            char* dst = out.data() + used;
            std::size_t dst_left = out.size() - used;
            const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            used = out.size() - dst_left;
            if (r != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ, or EINVAL for a sequence cut short at the end.
            const std::size_t n = std::min(src_left, skip(std::string_view(src, src_left)));
            src += n;
            src_left -= n;
            if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + 16);
            std::copy(replacement.begin(), replacement.end(), out.begin() + static_cast<std::ptrdiff_t>(used));
            used += replacement.size();
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t Utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return n;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

std::string Sanitise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) {
            out.append(kReplacementUtf8);
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

// Length of the character at the start of GBK `s`: 2 for a lead byte with a
// trail byte after it, 1 otherwise.
std::size_t GbkCharLength(std::string_view s, std::size_t i) {
    if (IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() &&
        IsGbkTrailByte(static_cast<unsigned char>(s[i + 1]))) {
        return 2;
    }
    return 1;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    // CP936 rather than GBK: the Windows table, with 0x80 as the euro sign.
    thread_local Converter conv("UTF-8", "CP936");
    // A pair the table lacks is one unknown character; a lead byte without a
    // trail byte is one bad byte, and what follows it is read afresh.
    return conv.Run(gbk, kReplacementUtf8,
                    [](std::string_view rest) { return GbkCharLength(rest, 0); });
}

std::string Utf8ToGbk(std::string_view utf8) {
    thread_local Converter conv("CP936", "UTF-8");
    return conv.Run(utf8, "?", [](std::string_view rest) -> std::size_t {
        const std::size_t n = Utf8SequenceLength(rest);
        return n == 0 ? 1 : n;
    });
}

bool IsValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string AnsiToUtf8(std::string_view ansi) {
    return IsValidUtf8(ansi) ? std::string(ansi) : Sanitise(ansi);
}

std::string Utf8ToAnsi(std::string_view utf8) {
    return IsValidUtf8(utf8) ? std::string(utf8) : Sanitise(utf8);
}

std::size_t GbkFindLast(std::string_view text, char c) {
    // Only a forward walk knows where characters start; walking backwards
    // cannot tell a trail byte from an ASCII byte.
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = GbkCharLength(text, i);
        if (n == 1 && text[i] == c) found = i;
        i += n;
    }
    return found;
}

std::size_t GbkFindFirst(std::string_view text, char c, std::size_t from) {
    for (std::size_t i = from; i < text.size();) {
        const std::size_t n = GbkCharLength(text, i);
        if (n == 1 && text[i] == c) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::string GbkAsciiLower(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = GbkCharLength(out, i);
        if (n == 1 && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        i += n;
    }
    return out;
}

}  // namespace korva::platform
