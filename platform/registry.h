// The registry, backed by a profile file: Config/Registry.ini under the server
// root ($KORVA_REGISTRY names another file). Each key is a section named by its
// full path ("HKEY_LOCAL_MACHINE\\SOFTWARE\\..."), compared without case like
// registry key names; each value is a line "Name=dword:0000000a" (REG_DWORD),
// "Name=sz:text" (REG_SZ) or "Name=expand_sz:text" (REG_EXPAND_SZ). A value
// without one of these prefixes reads as REG_SZ holding the whole text.
// Thread-safe; every write replaces the file atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva::platform::registry {

constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";

enum class ValueType { kDword, kString, kExpandString };

struct Value {
    ValueType type = ValueType::kString;
    uint32_t dword = 0;  // kDword
    std::string text;    // kString, kExpandString
};

// "<hive>\\<subkey>" without a doubled or trailing separator.
std::string KeyPath(std::string_view hive, std::string_view subkey);

// $KORVA_REGISTRY when set and not empty, else <executable dir>/Config/Registry.ini:
// the installed framework is a fact of the machine, not of one server root.
std::string DefaultFile();

class Registry {
  public:
    explicit Registry(std::string file = DefaultFile());
    const std::string& file() const { return file_; }

    bool KeyExists(std::string_view key) const;
    // Nothing when the key or the value is missing, or the value is
    // malformed (a "dword:" that is not 1 to 8 hex digits).
    std::optional<Value> Get(std::string_view key, std::string_view name) const;
    // The value only when it is a REG_DWORD.
    std::optional<uint32_t> GetDword(std::string_view key, std::string_view name) const;
    // The text only when it is a REG_SZ or REG_EXPAND_SZ, taken as stored.
    std::optional<std::string> GetText(std::string_view key, std::string_view name) const;

    // Writers return false (errno set) when the file could not be written or
    // the name or text cannot be stored (a line break, '=' in a name).
    bool CreateKey(std::string_view key);
    bool SetDword(std::string_view key, std::string_view name, uint32_t value);
    bool SetText(std::string_view key, std::string_view name, std::string_view text,
                 ValueType type = ValueType::kString);
    bool DeleteValue(std::string_view key, std::string_view name);
    bool DeleteKey(std::string_view key);

  private:
    std::string file_;
};

}  // namespace korva::platform::registry
