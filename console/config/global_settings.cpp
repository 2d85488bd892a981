/*
 * Fills the general settings tab from Korva.ini and, on Apply, corrects out-of-range boxes, writes
 * every value and restarts the service so the server takes them up. LoadGlobalSettings turns file
 * text into numbers and switches, and FormFromSettings turns those into box text.
 * ApplyGlobalSettings works on that text and writes its corrections back into the caller's form. A
 * failed write stops before the restart. RestartToApply only warns in restricted mode.
 */
#include "console/config/global_settings.h"

#include <cerrno>
#include <system_error>

namespace korva::console::config {

namespace {

constexpr const char* kSettings = "Settings";
constexpr const char* kPlugins = "Plugins";
constexpr int kMaxConnLimit = 30000;

constexpr const char* kProductCaption = "Korva网站服务器";

}  // namespace

GlobalSettings LoadGlobalSettings(const std::string& configPath) {
    GlobalSettings s;
    // Switches read on when their key is missing. A number key present with an empty or
    // non-numeric value parses to 0 rather than taking its default, so "MaxConn=" loads as 0.
    s.writeAccessLog = ReadSwitch(configPath, kSettings, "WriteAccessLog");
    s.enableGzip = ReadSwitch(configPath, kSettings, "EnableGZIP");
    s.directoryListing = ReadSwitch(configPath, kSettings, "DirectoryListing");
    s.maxConn = ParseInteger(ReadValue(configPath, kSettings, "MaxConn", "30000"));
    s.serverAdmin = ReadValue(configPath, kSettings, "ServerAdmin", kDefaultServerAdmin);
    s.limitBodySize = ParseInteger(ReadValue(configPath, kSettings, "LimitBodySize", "8192"));
    s.bufferSize = ParseInteger(ReadValue(configPath, kPlugins, "BufferSize", "64"));
    return s;
}

GlobalSettingsForm FormFromSettings(const GlobalSettings& s) {
    GlobalSettingsForm f;
    f.maxConn = std::to_string(s.maxConn);
    f.pluginBufferSize = std::to_string(s.bufferSize);
    f.serverAdmin = s.serverAdmin;
    f.limitPost = std::to_string(s.limitBodySize);
    f.directoryListing = s.directoryListing;
    f.writeAccessLog = s.writeAccessLog;
    f.enableGzip = s.enableGzip;
    return f;
}

void ApplyGlobalSettings(const std::string& configPath, GlobalSettingsForm& form, ConsoleUi& ui,
                         ServiceCommands& service) {
    // Only an upper bound: the server itself decides what 0 or a negative means.
    if (ParseInteger(form.maxConn) > kMaxConnLimit) {
        ui.ShowConsoleMessage("最大连接数不应该超过 30000。", "警告", kWarningBox);
        form.maxConn = "30000";
    }
    // ParseInteger turns non-numeric or empty text into 0, so such a box is reset like "0" or "-1"
    // would be.
    if (ParseInteger(form.limitPost) <= 0) {
        ui.ShowConsoleMessage("POST 限制大小不可为 0 或负值。", "警告", kWarningBox);
        form.limitPost = "8192";
    }
    if (ParseInteger(form.pluginBufferSize) <= 0) {
        ui.ShowConsoleMessage("插件缓冲大小不可为 0 或负值。", "警告", kWarningBox);
        form.pluginBufferSize = "64";
    }

    int error = 0;
    // Every key is still written after a failure. Only the first failure's errno is kept, with EIO
    // used when errno is 0 so that a failure always leaves error non-zero.
    const auto write = [&](const char* section, const char* key, std::string_view value) {
        if (!WriteValue(configPath, section, key, value) && error == 0) error = errno ? errno : EIO;
    };
    write(kSettings, "LimitBodySize", form.limitPost);
    write(kPlugins, "BufferSize", form.pluginBufferSize);
    write(kSettings, "WriteAccessLog", SwitchText(form.writeAccessLog));
    write(kSettings, "EnableGZIP", SwitchText(form.enableGzip));
    write(kSettings, "ServerAdmin", form.serverAdmin);
    write(kSettings, "MaxConn", form.maxConn);
    write(kSettings, "DirectoryListing", SwitchText(form.directoryListing));

    // Claiming success, or restarting the server, over settings that never
    // reached the file would mislead the administrator.
    if (error != 0) {
        ui.ShowConsoleMessage(
            "无法保存设置到 " + configPath + "：\r\n" + std::generic_category().message(error),
            kProductCaption, kErrorBox);
        return;
    }

    RestartToApply(ui, service);
    ui.ShowConsoleMessage("最新设置已保存生效。", kProductCaption, kInfoBox);
}

void RestartToApply(ConsoleUi& ui, ServiceCommands& service) {
    if (service.IsRestricted()) {
        ui.ShowConsoleMessage(
            "Korva网站服务器 所需要的权限不足，因此只能保存设置。\r\n"
            "请手动重新启动服务，或给予 Korva网站服务器 足够权限。",
            "权限警告", kErrorBox);
        return;
    }
    // The wait window opens before the stop and closes only after the start returns. In restricted
    // mode the function returns before it, so it never opens.
    service.OpenWaitWindow();
    service.ServiceStop();
    service.ServiceStart();
    service.CloseWaitWindow();
}

std::string PluginIniPath(const ServerRoot& root, PluginIni which) {
    switch (which) {
        case PluginIni::Isapi:
            return root.PluginsDir() + "/ISAPI.ini";
        case PluginIni::FastCgi:
            return root.PluginsDir() + "/fcgi_bridge.ini";
        case PluginIni::Rewrite:
            return root.PluginsDir() + "/Rewrite.ini";
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

void OpenPluginIni(const ServerRoot& root, PluginIni which, ProcessLauncher& launcher,
                   ConsoleUi& ui) {
    const std::string path = PluginIniPath(root, which);
    // On failure the full path is shown, so the file can be found and edited by hand.
    if (launcher.OpenInTextEditor(path)) return;
    ui.ShowConsoleMessage("找不到可以打开此文件的程序：\r\n" + path, "Korva网站服务器",
                          kWarningBox);
}

}  // namespace korva::console::config
