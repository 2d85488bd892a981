/*
 * Pure helpers that turn host values into EXTENSION_CONTROL_BLOCK fields and response texts. They
 * keep no state, and each result depends only on the arguments and, for OwnVariable, on the host
 * lookup callback. The control block bridge calls them per request to fill buffers and build
 * header or error texts.
 */
#include "plugins/isapi/control_block.h"

#include <cstdint>
#include <cstring>

#include "platform/codepage.h"
#include "platform/paths.h"
#include "plugins/isapi/texts.h"

namespace korva::isapi {

std::string PathInfo(std::string_view document_root, std::string_view path_translated) {
    // Only the length of the root counts; its bytes are never compared. A root as long as or
    // longer than the translated path gives an empty result.
    if (document_root.size() >= path_translated.size()) return {};
    std::string out(path_translated.substr(document_root.size()));
    // Paths reach us with the native separator already, so the URL form
    // needs no separator change here; a platform with '\\' would map it.
    if (platform::NativeSeparator() != '/')
        for (char& c : out)
            if (c == platform::NativeSeparator()) c = '/';
    // Cut to kPathInfoLimit bytes. For example, 5000 bytes below the root leave 2048.
    if (out.size() > kPathInfoLimit) out.resize(kPathInfoLimit);
    return out;
}

std::optional<std::string> FileExtension(std::string_view path_translated) {
    // The last dot may sit in a directory name: "/www/v1.2/run" gives "2/run". A trailing dot
    // gives an empty string, which differs from nullopt (no dot at all).
    const std::size_t dot = platform::GbkFindLast(path_translated, '.');
    if (dot == std::string_view::npos) return std::nullopt;
    return platform::GbkAsciiLower(path_translated.substr(dot + 1));
}

DWORD TotalBytes(std::string_view text) {
    constexpr DWORD kMax = 2147483647;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // The sign is consumed and the digits are still scanned, but any negative input, even "-0",
    // returns 0 further down.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Saturating keeps the next value * 10 + 9 far inside uint64_t. For example, "2147483648"
        // goes over kMax on its last digit, is pinned to kMax + 1, and is then returned as kMax.
        if (value > kMax) {
            value = kMax + 1;  // saturated: the rest of the digits cannot bring it down
        }
    }
    if (negative) return 0;
    return value > kMax ? kMax : static_cast<DWORD>(value);
}

std::string UpperName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::string> OwnVariable(std::string_view upper_name,
                                       const std::function<std::string(const char*)>& host) {
    // Only these exact upper-case names match, so callers raise the name with UpperName first.
    if (upper_name == "APPL_PHYSICAL_PATH") return host("DOCUMENT_ROOT");
    // The host's INSTANCE_ID is spliced in: "3" gives "/LM/W3SVC/3/ROOT".
    if (upper_name == "APPL_MD_PATH") return "/LM/W3SVC/" + host("INSTANCE_ID") + "/ROOT";
    if (upper_name == "INSTANCE_META_PATH") return "/LM/W3SVC/" + host("INSTANCE_ID");
    // The comparison is exact and case-sensitive, so "ON", "on " and "" all give "0".
    if (upper_name == "SERVER_PORT_SECURE") return std::string(host("HTTPS") == "on" ? "1" : "0");
    return std::nullopt;
}

void CopyTruncated(std::string_view value, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) return;
    // One byte is kept for the terminator. With capacity 5, "/LM/W3SVC/1/ROOT" copies "/LM/" and
    // writes '\0' at index 4; bytes past the capacity are untouched.
    const std::size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
}

std::optional<std::string> RedirectHeader(std::string_view url) {
    // A CR or LF anywhere refuses the whole URL.
    if (url.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return texts::kRedirectBeforeUrl + std::string(url);
}

std::string StatusHeader(std::string_view status, std::string_view header) {
    if (status.empty()) return std::string(header);
    std::string out = "Status: ";
    out += status;
    out += "\r\n";
    // The header is appended verbatim with nothing added after it, so ("200 OK", "") gives
    // "Status: 200 OK\r\n".
    out += header;
    return out;
}

std::optional<std::string> MapUrlToPath(std::string_view document_root, std::string_view url) {
    std::string path(document_root);
    for (char c : url) path.push_back(c == '/' ? platform::NativeSeparator() : c);
    // The + 1 counts the terminator. A path of MAX_PATH - 1 bytes is accepted; one of MAX_PATH
    // bytes is refused.
    if (path.size() + 1 > MAX_PATH) return std::nullopt;
    return path;
}

std::string NoExtensionFragment(std::string_view file_extension) {
    std::string out = texts::kNoExtensionBefore;
    // Four characters become entities, e.g. "<b>" becomes "&lt;b&gt;"; every other byte is copied
    // as it is.
    for (char c : file_extension) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    out += texts::kNoExtensionAfter;
    return out;
}

std::string ConsoleLine(std::string_view message) {
    std::string out = "\t\t";
    out += message;
    out += "\r\n";
    return out;
}

}  // namespace korva::isapi
