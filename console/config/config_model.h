// The server's configuration files as the console sees them: where they lie,
// how values read with their defaults, how comma lists, switches and numbers
// are spelled, the raw MimeTypes.ini listing and the Hosts directory. No state;
// every call goes to the files. Thread-safe (the profile layer serialises writes).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::console::config {

// Values longer than this less one byte are cut when read.
inline constexpr std::size_t kValueCapacity = 10240;

inline constexpr std::string_view kEnabledKey = "Enabled";

// Files under a server root.
struct ServerRoot {
    std::string dir;  // no trailing separator

    std::string ConfigPath() const { return dir + "/Config/Korva.ini"; }
    std::string MimeTypesPath() const { return dir + "/Config/MimeTypes.ini"; }
    std::string HostsDir() const { return dir + "/Hosts"; }
    std::string PluginsDir() const { return dir + "/Plugins"; }
    std::string WebRootDir() const { return dir + "/WebRoot"; }
    std::string SiteFilePath(const std::string& site) const {
        return HostsDir() + "/" + site + ".ini";
    }
};

// --- Value access -----------------------------------------------------------

// The value of `key`, `def` when the file, section or key is missing; a key
// present with an empty value reads as empty. Leading control characters and
// blanks are stripped from the path, section and key before reading.
std::string ReadValue(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view def);
// Creates the file and section when missing. False when the write failed.
bool WriteValue(const std::string& file, std::string_view section, std::string_view key,
                std::string_view value);
bool DeleteKey(const std::string& file, std::string_view section, std::string_view key);
bool DeleteSection(const std::string& file, std::string_view section);

// --- Value formats ----------------------------------------------------------

// A switch is on when its upper-cased text is "TRUE".
bool ParseSwitch(std::string_view text);
inline const char* SwitchText(bool on) { return on ? "True" : "False"; }
// Reads a switch; a missing key reads as on.
bool ReadSwitch(const std::string& file, std::string_view section, std::string_view key);

// The leading decimal number of `text` after blanks, with an optional sign;
// 0 when there is none; clamped to the int range on overflow.
int ParseInteger(std::string_view text);

// Comma lists: split on "," only, members untrimmed; an empty text between two
// commas is a member, an empty tail after the last comma is not.
std::vector<std::string> SplitCommaList(std::string_view value);
std::string JoinCommaList(const std::vector<std::string>& members);

// True when `name` is "Enabled" in any letter case (reserved by list sections).
bool IsReservedListName(std::string_view name);

// --- List sections ----------------------------------------------------------

// The three sections whose `Enabled` key lists their members.
enum class ListKind {
    Plugins,     // [Plugins]: members are handler-map names with a key each; added in front
    HandlerMap,  // [HandlerMap]: members are extensions with a key each; added at the end
    Ssl,         // [SSL]: members are certificate names with a section each; added at the end
};

std::string_view ListSection(ListKind kind);

// The members of the list, in order.
std::vector<std::string> ReadList(const std::string& file, ListKind kind);

// The list value with `member` added by the section's rule.
std::string AddedToList(ListKind kind, std::string_view list, std::string_view member);
// The list value without `member`: [Plugins] and [SSL] drop the first equal
// member, [HandlerMap] every one. Case-sensitive.
std::string RemovedFromList(ListKind kind, std::string_view list, std::string_view member);

// Writes the list with `member` added (the member's own key or section is the caller's).
bool AddListMember(const std::string& file, ListKind kind, std::string_view member);
// Writes the list without `member` (the key stays even when the list becomes
// empty), then deletes the member's key ([Plugins], [HandlerMap]) or section ([SSL]).
bool RemoveListMember(const std::string& file, ListKind kind, std::string_view member);

// --- MimeTypes.ini ----------------------------------------------------------

struct MimeEntry {
    std::string extension;
    std::string type;
};

// The lines of a text file whose lines end in LF or CRLF, without their line
// ends; a text without a line break is one line. The one splitter for files
// the console reads raw, so that listing and saving always agree.
std::vector<std::string_view> SplitLines(std::string_view content);
// The line end a file uses: LF when its lines end in LF only, else CRLF (the
// line end of new files and of files with no line break yet).
std::string_view LineEndOf(std::string_view content);

// The listing of a MimeTypes.ini text, read raw: nullopt when the first line
// is not exactly "[MimeTypes]"; otherwise every later line that splits at "="
// into exactly two parts (comma-list rule), with blanks kept.
std::optional<std::vector<MimeEntry>> ParseMimeTypes(std::string_view content);
// Reads the file whole; a missing or unreadable file lists like a bad header.
std::optional<std::vector<MimeEntry>> ReadMimeTypes(const std::string& path);

// --- Hosts ------------------------------------------------------------------

// Site names: the regular files of `hostsDir` ending in ".ini" (any letter
// case), without that ending, sorted by name. Empty when the directory is missing.
std::vector<std::string> EnumerateSites(const std::string& hostsDir);

struct SiteFile {
    std::string authority;
    std::string bindIp;
    int bindPort = 0;
    std::string docRoot;
    std::string defaultPages;
    std::string runLevel;  // "exec" or "static"
    std::string useSsl;    // "1" or "0"
    std::string sslSection;

    // The keys the site list cannot do without are all present and non-empty.
    bool IsComplete() const {
        return !authority.empty() && !bindIp.empty() && !docRoot.empty() && !defaultPages.empty();
    }
};

inline constexpr std::string_view kSiteSection = "VirtualHost";

SiteFile ReadSite(const std::string& siteFilePath);

}  // namespace korva::console::config
