/*
 * Maps the service state number to the settings of the controls that follow it, and builds the
 * tray's two tip texts.
 */
#include "console/shell/service_view.h"

namespace korva::console::shell {

ServiceView ServiceViewFor(int state) {
    ServiceView v;
    switch (state) {
        // State 4 is the only one that enables the service icon and the running tray; it leaves
        // the status bar part unset.
        case 4:
            v.serviceIconEnabled = true;
            v.startEnabled = false;
            v.stopEnabled = true;
            v.installEnabled = false;
            v.removeEnabled = false;
            v.stateLabel = kStateRunning;
            v.trayRunning = true;
            break;
        // State 1 enables start and remove only, and its label text also goes to the status bar;
        // state 0 below enables install alone.
        case 1:
            v.startEnabled = true;
            v.stopEnabled = false;
            v.installEnabled = false;
            v.removeEnabled = true;
            v.stateLabel = kStateStopped;
            v.statusPart0 = kStateStopped;
            break;
        case 0:
            v.startEnabled = false;
            v.stopEnabled = false;
            v.installEnabled = true;
            v.removeEnabled = false;
            v.stateLabel = kStateNotFound;
            v.statusPart0 = kStateNotFound;
            break;
        default:
            // A pending state keeps the controls as the last settled state left them.
            break;
    }
    return v;
}

std::string InstanceTip() { return "Korva网站服务器\r\n实例名称：Korva"; }

std::string TrafficTip(const std::string& upRate, const std::string& upTotal,
                       const std::string& downRate, const std::string& downTotal) {
    // Lines are joined with \r\n, so TrafficTip("1K/s", "2M", "3K/s", "4G") gives three lines, the
    // last two being 上: 1K/s; 共: 2M and 下: 3K/s; 共: 4G.
    return "Korva网站服务器\r\n上: " + upRate + "; 共: " + upTotal + "\r\n下: " + downRate +
           "; 共: " + downTotal;
}

}  // namespace korva::console::shell
