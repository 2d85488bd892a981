// The one monitor that the module's entry points drive, for the few files of
// this module that reach it without going through an entry point.
#pragma once

#include "plugins/status/monitor.h"

namespace korva::status {

StatusMonitor& ModuleMonitor();

}  // namespace korva::status
