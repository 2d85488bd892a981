// Test build only: lets a test wait for the module's threads to be idle, and
// run the sampling (0) or publishing (1) cycle once on its own thread.
#include "kvapi.h"
#include "plugins/status/module.h"

extern "C" KORVA_PLUGIN_EXPORT int korva_status_probe_idle() {
    return korva::status::ModuleMonitor().WaitIdle() ? 1 : 0;
}

extern "C" KORVA_PLUGIN_EXPORT int korva_status_probe_step(int which) {
    using korva::status::StatusMonitor;
    return korva::status::ModuleMonitor().Step(which == 0 ? StatusMonitor::kSampler
                                                          : StatusMonitor::kPublisher)
               ? 1
               : 0;
}
