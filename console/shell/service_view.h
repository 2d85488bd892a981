// How the "服务控制" tab, the status bar and the tray follow the service's
// state, as data: which controls change and to what. Pure, any thread.
#pragma once

#include <optional>
#include <string>

namespace korva::console::shell {

inline constexpr const char* kServiceName = "Korva";

inline constexpr const char* kStateRunning = "正在运行";
inline constexpr const char* kStateStopped = "已经停止";
inline constexpr const char* kStateNotFound = "找不到服务";
inline constexpr const char* kStateStarting = "正在启动...";
inline constexpr const char* kStateStopping = "正在停止...";
inline constexpr const char* kStateInstalling = "正在安装...";
inline constexpr const char* kStateRemoving = "正在卸载...";
inline constexpr const char* kStateRefreshing = "正在刷新...";
inline constexpr const char* kStateNoRights = "没有权限";

// An unset field leaves its control as it is.
struct ServiceView {
    bool serviceIconEnabled = false;
    std::optional<bool> startEnabled;  // the "启动" button and its menu item
    std::optional<bool> stopEnabled;   // the "停止" button and its menu item
    std::optional<bool> installEnabled;
    std::optional<bool> removeEnabled;
    std::optional<std::string> stateLabel;
    std::optional<std::string> statusPart0;
    bool trayRunning = false;  // running icon and traffic tip, else the instance tip
};

ServiceView ServiceViewFor(int state);

std::string InstanceTip();
std::string TrafficTip(const std::string& upRate, const std::string& upTotal,
                       const std::string& downRate, const std::string& downTotal);

}  // namespace korva::console::shell
