// The console's own icons, drawn once: the program, and the service running
// or not running (tray and service icon). UI thread only.
#pragma once

#include <QIcon>

namespace korva::console::shell {

QIcon ProgramIcon();
QIcon RunningIcon();
QIcon NotRunningIcon();

}  // namespace korva::console::shell
