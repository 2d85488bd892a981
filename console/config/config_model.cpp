/*
 * Reads and writes Korva.ini-style profile files through platform::profile, and holds the helpers
 * for the comma lists kept under a section's Enabled key, the MimeTypes file and the site files in
 * Hosts. Reads strip leading control characters and blanks from the file, section and key names;
 * writes pass names as given. List edits are pure string functions (AddedToList, RemovedFromList),
 * which AddListMember and RemoveListMember wrap with a read and a write. Switches and integers are
 * parsed leniently.
 */
#include "console/config/config_model.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/profile.h"

namespace korva::console::config {

namespace profile = korva::platform::profile;

namespace {

// The Windows profile functions skip leading control characters and blanks
// in the names they are given; callers pass values straight from edit boxes.
std::string_view StripLeadingControls(std::string_view s) {
    // Every byte up to 32 is skipped, so "\t SSL" becomes "SSL"; the unsigned cast keeps UTF-8
    // bytes, which are 128 or more.
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
    return s.substr(i);
}

std::string Name(std::string_view s) { return std::string(StripLeadingControls(s)); }

// Splits on `sep` only; an empty tail after the last separator is no part.
std::vector<std::string> SplitAt(std::string_view value, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < value.size()) {
        const std::size_t at = value.find(sep, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(value.substr(start));
            break;
        }
        parts.emplace_back(value.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// kValueCapacity is passed as the capacity for the value read.
std::string ReadValue(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view def) {
    return profile::GetString(Name(file), StripLeadingControls(section), StripLeadingControls(key),
                              def, kValueCapacity);
}

// Key and value are copied into strings because a string_view need not end in NUL, while c_str()
// does.
bool WriteValue(const std::string& file, std::string_view section, std::string_view key,
                std::string_view value) {
    const std::string k(key);
    const std::string v(value);
    return profile::WriteString(file, section, k.c_str(), v.c_str());
}

// A null value asks WriteString to remove the key; DeleteSection passes null for both key and
// value to remove the whole section.
bool DeleteKey(const std::string& file, std::string_view section, std::string_view key) {
    const std::string k(key);
    return profile::WriteString(file, section, k.c_str(), nullptr);
}

bool DeleteSection(const std::string& file, std::string_view section) {
    return profile::WriteString(file, section, nullptr, nullptr);
}

// Only "true" in any case counts; "1" or "yes" read as false.
bool ParseSwitch(std::string_view text) { return EqualsIgnoringAsciiCase(text, "TRUE"); }

bool ReadSwitch(const std::string& file, std::string_view section, std::string_view key) {
    // A missing key reads as "True", so switches default to on.
    return ParseSwitch(ReadValue(file, section, key, "True"));
}

// Works like atoi: " -42abc" gives -42, "" gives 0, "99999999999" gives INT_MAX and "-99999999999"
// gives INT_MIN.
int ParseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Past the int range the result is pinned to the nearest bound, like atoi.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) value = -value;
    // A positive INT_MAX+1 is clamped down to INT_MAX here.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// UTF-8 never uses the byte of "," inside a multi-byte character, so a plain
// byte split steps over such characters whole.
std::vector<std::string> SplitCommaList(std::string_view value) { return SplitAt(value, ','); }

std::string JoinCommaList(const std::vector<std::string>& members) {
    std::string out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += members[i];
    }
    return out;
}

// For Plugins and HandlerMap the member keys live in the list's own section, so a member named
// Enabled in any case would be the list key itself, and RemoveListMember would delete the list.
bool IsReservedListName(std::string_view name) {
    return EqualsIgnoringAsciiCase(name, kEnabledKey);
}

std::string_view ListSection(ListKind kind) {
    switch (kind) {
        case ListKind::Plugins:
            return "Plugins";
        case ListKind::HandlerMap:
            return "HandlerMap";
        case ListKind::Ssl:
            return "SSL";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::vector<std::string> ReadList(const std::string& file, ListKind kind) {
    return SplitCommaList(ReadValue(file, ListSection(kind), kEnabledKey, ""));
}

// Plugins prepends and the other lists append: with list "a,b" and member "c", Plugins gives
// "c,a,b" and SSL gives "a,b,c". Duplicates are not checked.
std::string AddedToList(ListKind kind, std::string_view list, std::string_view member) {
    if (list.empty()) return std::string(member);
    if (kind == ListKind::Plugins) return std::string(member) + "," + std::string(list);
    return std::string(list) + "," + std::string(member);
}

// HandlerMap drops every equal member, the others only the first: removing x from "x,y,x" gives
// "y" for HandlerMap and "y,x" for SSL.
std::string RemovedFromList(ListKind kind, std::string_view list, std::string_view member) {
    std::vector<std::string> kept;
    bool removed = false;
    for (auto& m : SplitCommaList(list)) {
        const bool dropAll = kind == ListKind::HandlerMap;
        if (m == member && (dropAll || !removed)) {
            removed = true;
            continue;
        }
        kept.push_back(std::move(m));
    }
    return JoinCommaList(kept);
}

bool AddListMember(const std::string& file, ListKind kind, std::string_view member) {
    const std::string list = ReadValue(file, ListSection(kind), kEnabledKey, "");
    return WriteValue(file, ListSection(kind), kEnabledKey, AddedToList(kind, list, member));
}

bool RemoveListMember(const std::string& file, ListKind kind, std::string_view member) {
    const std::string list = ReadValue(file, ListSection(kind), kEnabledKey, "");
    // The removal is written before the member's data goes; each delete is evaluated before && ok,
    // so it still runs after a failed list write, and the result is false if either step failed.
    bool ok = WriteValue(file, ListSection(kind), kEnabledKey, RemovedFromList(kind, list, member));
    if (kind == ListKind::Ssl) {
        ok = DeleteSection(file, member) && ok;
    } else {
        ok = DeleteKey(file, ListSection(kind), member) && ok;
    }
    return ok;
}

std::vector<std::string_view> SplitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The <= means a trailing newline yields a final empty line, and empty content yields one
    // empty line: "a\r\nb\n" gives {"a","b",""}.
    while (start <= content.size()) {
        std::size_t nl = content.find('\n', start);
        if (nl == std::string_view::npos) nl = content.size();
        std::string_view line = content.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::string_view LineEndOf(std::string_view content) {
    // LF only when a newline exists and no CRLF does; content with no newline at all gets "\r\n".
    const bool lfOnly = content.find('\n') != std::string_view::npos &&
                        content.find("\r\n") == std::string_view::npos;
    return lfOnly ? "\n" : "\r\n";
}

std::optional<std::vector<MimeEntry>> ParseMimeTypes(std::string_view content) {
    const std::vector<std::string_view> lines = SplitLines(content);
    // The first line must be exactly "[MimeTypes]", with no spaces and no BOM.
    if (lines.empty() || lines.front() != "[MimeTypes]") return std::nullopt;

    std::vector<MimeEntry> entries;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = SplitAt(lines[i], '=');
        // Only lines with exactly two parts become entries: blank lines, "a=b=c" and "ext=" (whose
        // empty tail is dropped) are all skipped.
        if (parts.size() == 2) entries.push_back({parts[0], parts[1]});
    }
    return entries;
}

std::optional<std::vector<MimeEntry>> ReadMimeTypes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file and a file without the header both give nullopt.
    if (!in) return std::nullopt;
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseMimeTypes(content);
}

std::vector<std::string> EnumerateSites(const std::string& hostsDir) {
    namespace fs = std::filesystem;
    std::vector<std::string> sites;
    std::error_code ec;
    fs::directory_iterator it(hostsDir, ec);
    if (ec) return sites;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        const std::string file = it->path().filename().string();
        if (file.size() <= 4) continue;
        if (!EqualsIgnoringAsciiCase(std::string_view(file).substr(file.size() - 4), ".ini"))
            continue;
        sites.push_back(file.substr(0, file.size() - 4));
    }
    std::sort(sites.begin(), sites.end());
    return sites;
}

SiteFile ReadSite(const std::string& path) {
    SiteFile s;
    s.authority = ReadValue(path, kSiteSection, "authority", "");
    s.bindIp = ReadValue(path, kSiteSection, "bind_ip", "");
    // The port goes through ParseInteger, so "80x" reads as 80 and a missing key as 0.
    s.bindPort = ParseInteger(ReadValue(path, kSiteSection, "bind_port", "0"));
    s.docRoot = ReadValue(path, kSiteSection, "doc_root", "");
    s.defaultPages = ReadValue(path, kSiteSection, "default_pages", "");
    // A missing run_level reads as "static" and a missing use_ssl as "0".
    s.runLevel = ReadValue(path, kSiteSection, "run_level", "static");
    s.useSsl = ReadValue(path, kSiteSection, "use_ssl", "0");
    s.sslSection = ReadValue(path, kSiteSection, "ssl_section", "");
    return s;
}

}  // namespace korva::console::config
