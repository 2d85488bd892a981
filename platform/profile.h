// Profile (INI) files with the rules of the Windows profile functions:
// case-insensitive section and key names, a missing file, section or key gives
// the default, CRLF line ends written, every write replaces the file atomically.
// All functions are thread-safe; writes to one file are serialised in-process.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva::platform::profile {

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// GetPrivateProfileString for one key: the value with surrounding blanks
// trimmed (and one pair of enclosing quotes removed), or `def` when the file,
// section or key is missing. The result is cut to capacity - 1 bytes, as a
// caller's fixed buffer of `capacity` bytes would hold it.
std::string GetString(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view def, std::size_t capacity = kUnlimited);

// GetPrivateProfileInt: the leading decimal number of the value (optional
// sign), 0 when the value has no digits, `def` when the key is missing or its
// value is empty (as Windows does). Numbers beyond int saturate.
int GetInt(const std::string& file, std::string_view section, std::string_view key, int def);

// Key names of a section in file order (GetPrivateProfileString with no key).
std::vector<std::string> KeyNames(const std::string& file, std::string_view section);
// Section names in file order (GetPrivateProfileSectionNames).
std::vector<std::string> SectionNames(const std::string& file);
// Key/value pairs of a section in file order (GetPrivateProfileSection).
std::vector<std::pair<std::string, std::string>> Section(const std::string& file,
                                                         std::string_view section);

// WritePrivateProfileString: a null `value` deletes the key, a null `key`
// deletes the whole section; the file and section are created when missing.
// Returns false (with errno set) when the file could not be written; the
// previous file is then left untouched.
bool WriteString(const std::string& file, std::string_view section, const char* key,
                 const char* value);

// A profile file read once, for callers that read many keys of one file. It
// applies the same rules as the functions above and is immutable once built,
// so one Document may be read from several threads at once; copies are cheap.
class Document {
public:
    // An empty document: every read gives its default.
    Document();
    // Reads `file`; a missing or unreadable file gives an empty document.
    static Document Load(const std::string& file);
    // Parses profile text held in memory.
    static Document Parse(std::string content);

    // The value as GetString returns it, or nothing when the key is missing.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    std::string GetString(std::string_view section, std::string_view key, std::string_view def,
                          std::size_t capacity = kUnlimited) const;
    int GetInt(std::string_view section, std::string_view key, int def) const;
    std::vector<std::string> KeyNames(std::string_view section) const;
    std::vector<std::string> SectionNames() const;
    std::vector<std::pair<std::string, std::string>> Section(std::string_view section) const;

    struct Impl;

private:
    explicit Document(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace korva::platform::profile
