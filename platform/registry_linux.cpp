/*
 * Maps registry keys and typed values onto the sections and lines of a profile file through the
 * profile helpers. Every read loads the file afresh and every write goes through
 * profile::WriteString, so a Registry holds only the file's path and no cached state. Get decodes
 * the type prefix, and GetDword and GetText filter its result by type. SetDword and SetText encode
 * the prefix, and both readers and writers store a value's empty name as "@".
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace korva::platform::registry {

namespace {

// Prefixes match without case on reading, so "DWORD:FFFFFFFF" reads as a REG_DWORD, while writers
// always emit these lower-case forms.
constexpr std::string_view kDwordPrefix = "dword:";
constexpr std::string_view kStringPrefix = "sz:";
constexpr std::string_view kExpandPrefix = "expand_sz:";

// A profile key name may not hold '=' nor begin with '[' or ';'; the value
// name "" (a key's default value) is stored as "@", as regedit writes it.
std::string StoredName(std::string_view name) { return name.empty() ? "@" : std::string(name); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// At most 8 hex digits, so the four-bit shifts never overflow 32 bits: "0000000a" gives 10 and
// "FFFFFFFF" gives 0xFFFFFFFF, while nine digits or any non-hex character gives nothing.
std::optional<uint32_t> ParseHex(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

}  // namespace

// Only leading and trailing backslashes of the subkey are dropped: "\Software\Microsoft\ASP.NET\"
// becomes "HKEY_LOCAL_MACHINE\Software\Microsoft\ASP.NET", and an empty subkey gives the hive
// alone.
std::string KeyPath(std::string_view hive, std::string_view subkey) {
    while (!subkey.empty() && subkey.front() == '\\') subkey.remove_prefix(1);
    while (!subkey.empty() && subkey.back() == '\\') subkey.remove_suffix(1);
    std::string out(hive);
    if (!subkey.empty()) out.append("\\").append(subkey);
    return out;
}

std::string DefaultFile() {
    const char* env = std::getenv("KORVA_REGISTRY");
    // An empty variable counts as unset.
    if (env && *env) return env;
    return JoinPath(JoinPath(ExecutableDirectory(), "Config"), "Registry.ini");
}

Registry::Registry(std::string file) : file_(std::move(file)) {}

bool Registry::KeyExists(std::string_view key) const {
    for (const std::string& s : profile::SectionNames(file_)) {
        if (EqualsNoCase(s, key)) return true;
    }
    return false;
}

std::optional<Value> Registry::Get(std::string_view key, std::string_view name) const {
    std::optional<std::string> raw = profile::Document::Load(file_).Find(key, StoredName(name));
    if (!raw) return std::nullopt;
    Value v;
    std::string_view text(*raw);
    // A "dword:" value that fails to parse returns nothing instead of falling back to text.
    if (StartsWithNoCase(text, kDwordPrefix)) {
        std::optional<uint32_t> n = ParseHex(text.substr(kDwordPrefix.size()));
        if (!n) return std::nullopt;
        v.type = ValueType::kDword;
        v.dword = *n;
    } else if (StartsWithNoCase(text, kExpandPrefix)) {
        v.type = ValueType::kExpandString;
        v.text = text.substr(kExpandPrefix.size());
    } else if (StartsWithNoCase(text, kStringPrefix)) {
        v.text = text.substr(kStringPrefix.size());
    } else {
        // With no known prefix, the value is the whole stored text, typed REG_SZ by Value's
        // default.
        v.text = text;
    }
    return v;
}

std::optional<uint32_t> Registry::GetDword(std::string_view key, std::string_view name) const {
    std::optional<Value> v = Get(key, name);
    if (!v || v->type != ValueType::kDword) return std::nullopt;
    return v->dword;
}

std::optional<std::string> Registry::GetText(std::string_view key, std::string_view name) const {
    std::optional<Value> v = Get(key, name);
    if (!v || v->type == ValueType::kDword) return std::nullopt;
    return std::move(v->text);
}

bool Registry::CreateKey(std::string_view key) {
    // An existing key returns true without any write, so its values stay untouched.
    if (KeyExists(key)) return true;
    // Profile files have no way to write an empty section directly: a
    // placeholder value makes the header, deleting it leaves the header alone.
    constexpr const char* kPlaceholder = "@korva-new-key";
    return profile::WriteString(file_, key, kPlaceholder, "") &&
           profile::WriteString(file_, key, kPlaceholder, nullptr);
}

bool Registry::SetDword(std::string_view key, std::string_view name, uint32_t value) {
    char text[32];
    // Eight zero-padded hex digits, so 10 becomes "dword:0000000a", which ParseHex reads back.
    std::snprintf(text, sizeof text, "dword:%08x", value);
    return profile::WriteString(file_, key, StoredName(name).c_str(), text);
}

bool Registry::SetText(std::string_view key, std::string_view name, std::string_view text,
                       ValueType type) {
    if (type == ValueType::kDword) {
        errno = EINVAL;
        return false;
    }
    // The prefix is always written, so a text that itself begins "dword:" is stored as
    // "sz:dword:..." and reads back as text.
    std::string stored(type == ValueType::kExpandString ? kExpandPrefix : kStringPrefix);
    stored.append(text);
    return profile::WriteString(file_, key, StoredName(name).c_str(), stored.c_str());
}

bool Registry::DeleteValue(std::string_view key, std::string_view name) {
    return profile::WriteString(file_, key, StoredName(name).c_str(), nullptr);
}

bool Registry::DeleteKey(std::string_view key) {
    // A null name and a null value remove the whole section.
    return profile::WriteString(file_, key, nullptr, nullptr);
}

}  // namespace korva::platform::registry
