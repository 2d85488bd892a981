/*
 * Finds ISAPI.ini under the server root and builds the module's settings from it, keeping library
 * and handler entries in the order their lists give them.
 */
#include "plugins/isapi/config.h"

#include "platform/paths.h"

namespace korva::isapi {

namespace profile = platform::profile;

std::string ServerRoot() { return platform::ServerRoot(); }

std::string ConfigPath(const std::string& server_root) {
    return platform::JoinPath(platform::JoinPath(server_root, "Plugins"), "ISAPI.ini");
}

// There is no trimming: "" gives one empty member, "a,,b" gives "a", "" and "b", and a trailing
// comma gives an empty last member.
std::vector<std::string> SplitList(std::string_view value) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t comma = value.find(',');
        out.emplace_back(value.substr(0, comma));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

Config ReadConfig(const profile::Document& ini) {
    Config config;
    const std::string enabled = ini.GetString("ISAPI", "Enabled", "");
    // Returning here means [Handlers] is not read at all, so handlers stay empty even when that
    // section lists some.
    if (enabled.empty()) return config;
    config.enabled = true;
    for (std::string& name : SplitList(enabled)) {
        std::string path = ini.GetString("ISAPI", name, "");
        // A name without a path, including an empty member from the split, is skipped; repeated
        // names are kept.
        if (path.empty()) continue;
        config.libraries.push_back({std::move(name), std::move(path)});
    }
    for (std::string& ext : SplitList(ini.GetString("Handlers", "Enabled", ""))) {
        std::string name = ini.GetString("Handlers", ext, "");
        if (name.empty()) continue;
        config.handlers.push_back({std::move(ext), std::move(name)});
    }
    return config;
}

}  // namespace korva::isapi
