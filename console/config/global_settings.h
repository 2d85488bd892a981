// The "全局设置" tab's decisions: reading [Settings] and the plugin buffer size,
// correcting and writing them on Apply, restarting the service so that the
// server takes them up, and opening the plugins' own files. UI thread only.
#pragma once

#include <string>

#include "console/config/config_model.h"
#include "console/config/console_io.h"

namespace korva::console::config {

inline constexpr std::string_view kDefaultServerAdmin = "webmaster@your-domain.example";

struct GlobalSettings {
    int maxConn = 0;
    int limitBodySize = 0;  // KB
    int bufferSize = 0;     // KB
    bool writeAccessLog = true;
    bool enableGzip = true;
    bool directoryListing = true;
    std::string serverAdmin;
};

// The tab's controls: the edit boxes hold text exactly as typed.
struct GlobalSettingsForm {
    std::string maxConn;
    std::string pluginBufferSize;
    std::string serverAdmin;
    std::string limitPost;
    bool directoryListing = true;
    bool writeAccessLog = true;
    bool enableGzip = true;
};

GlobalSettings LoadGlobalSettings(const std::string& configPath);
// The controls as start-up fills them: numbers as their decimal text.
GlobalSettingsForm FormFromSettings(const GlobalSettings& settings);

// Corrects out-of-range boxes in `form` with a warning each, writes the
// values, restarts the service and reports success. When a value cannot be
// written it reports that instead, and does not restart.
void ApplyGlobalSettings(const std::string& configPath, GlobalSettingsForm& form, ConsoleUi& ui,
                         ServiceCommands& service);

// Makes the running server take up saved configuration: stop, then start,
// behind the wait window; refuses with a permission box in restricted mode.
void RestartToApply(ConsoleUi& ui, ServiceCommands& service);

enum class PluginIni { Isapi, FastCgi, Rewrite };
std::string PluginIniPath(const ServerRoot& root, PluginIni which);
// Opens the plugin's own file in the text editor. When nothing can open it the
// administrator is told which file that was, so that it can be edited by hand.
void OpenPluginIni(const ServerRoot& root, PluginIni which, ProcessLauncher& launcher,
                   ConsoleUi& ui);

}  // namespace korva::console::config
