/*
 * Checks ServiceViewFor row by row for the three states that set controls, checks that other
 * states set none, and checks both tray tips against literal text.
 */
#include "console/shell/service_view.h"

#include <gtest/gtest.h>

namespace korva::console::shell {
namespace {

TEST(ServiceView, SettledStatesSetEveryControl) {
    struct Row {
        int state;
        bool icon, start, stop, install, remove;
        const char* label;
        std::optional<std::string> status;
        bool trayRunning;
    };
    // The status column is nullopt for state 4, because the running view leaves the status bar
    // part unset.
    const Row rows[] = {
        {4, true, false, true, false, false, kStateRunning, std::nullopt, true},
        {1, false, true, false, false, true, kStateStopped, std::string(kStateStopped), false},
        {0, false, false, false, true, false, kStateNotFound, std::string(kStateNotFound), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        const ServiceView v = ServiceViewFor(r.state);
        EXPECT_EQ(v.serviceIconEnabled, r.icon);
        // Comparing an optional<bool> with a bool is true only when the optional is set and equal,
        // so an unset field fails the check.
        EXPECT_EQ(v.startEnabled, r.start);
        EXPECT_EQ(v.stopEnabled, r.stop);
        EXPECT_EQ(v.installEnabled, r.install);
        EXPECT_EQ(v.removeEnabled, r.remove);
        EXPECT_EQ(v.stateLabel, std::string(r.label));
        EXPECT_EQ(v.statusPart0, r.status);
        EXPECT_EQ(v.trayRunning, r.trayRunning);
    }
}

TEST(ServiceView, PendingAndUnknownStatesLeaveControlsAlone) {
    // States 2, 3, 5 to 7 and -1 all reach the default branch, and each must leave every optional
    // field unset.
    for (int state : {2, 3, 5, 6, 7, -1}) {
        SCOPED_TRACE(state);
        const ServiceView v = ServiceViewFor(state);
        EXPECT_FALSE(v.serviceIconEnabled);
        EXPECT_FALSE(v.startEnabled || v.stopEnabled || v.installEnabled || v.removeEnabled);
        EXPECT_FALSE(v.stateLabel || v.statusPart0);
        EXPECT_FALSE(v.trayRunning);
    }
}

TEST(ServiceView, TrayTips) {
    EXPECT_EQ(InstanceTip(), "Korva网站服务器\r\n实例名称：Korva");
    EXPECT_EQ(TrafficTip("1K/s", "2M", "3K/s", "4G"),
              "Korva网站服务器\r\n上: 1K/s; 共: 2M\r\n下: 3K/s; 共: 4G");
}

}  // namespace
}  // namespace korva::console::shell
