// ISAPI.ini: which extension libraries to load, in order, and which file
// extensions they serve. Read once at initialisation into an immutable value;
// the functions are pure apart from ServerRoot's environment lookup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace korva::isapi {

struct LibraryEntry {
    std::string name;  // as listed in [ISAPI] Enabled
    std::string path;  // [ISAPI] <name>, never empty
};

struct HandlerEntry {
    std::string file_extension;  // as listed in [Handlers] Enabled
    std::string extension_name;  // [Handlers] <file extension>, never empty
};

struct Config {
    // False when [ISAPI] Enabled is missing or empty: nothing else is read.
    bool enabled = false;
    std::vector<LibraryEntry> libraries;  // names with an empty path are left out
    std::vector<HandlerEntry> handlers;
};

// The server root: $KORVA_ROOT when it is set and not empty, otherwise the
// directory of the running executable (korvad lives at the top of the root).
// The variable lets tests and unusual layouts point the module at a root
// that does not hold the host program.
std::string ServerRoot();

// <server root>/Plugins/ISAPI.ini.
std::string ConfigPath(const std::string& server_root);

// Splits a list value at every ','; members are kept exactly as written.
std::vector<std::string> SplitList(std::string_view value);

Config ReadConfig(const platform::profile::Document& ini);

}  // namespace korva::isapi
