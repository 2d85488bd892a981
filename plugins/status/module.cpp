// korva_status: traffic counters per listener, the "/status.perf" page and the
// status record in shared memory that the console reads once a second.
#include "kvapi.h"
#include "platform/shm.h"
#include "plugins/status/module.h"
#include "plugins/status/texts.h"

namespace korva::status {

StatusMonitor& ModuleMonitor() {
    // A static object rather than one made in Init: a traffic hook that is
    // still running while the host frees the module finds it alive.
    static StatusMonitor monitor;
    return monitor;
}

namespace {

int32_t KVAPI TrafficHook(korva_server* s, int32_t kind, int32_t /*unused*/, int32_t bytes) {
    if (s != nullptr) ModuleMonitor().OnTraffic(s->listener, kind, bytes);
    return 1;
}

#ifdef KORVA_STATUS_MANUAL_CYCLES
constexpr bool kManualCycles = true;
#else
constexpr bool kManualCycles = false;
#endif

}  // namespace
}  // namespace korva::status

using korva::status::ModuleMonitor;
namespace texts = korva::status::texts;

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** lpszPluginName, char** lpszVersion,
                                                   char** lpszAuthor, char** lpszDescription) {
    if (lpszPluginName != nullptr) *lpszPluginName = const_cast<char*>(texts::kPluginName);
    if (lpszVersion != nullptr) *lpszVersion = const_cast<char*>(texts::kPluginVersion);
    if (lpszAuthor != nullptr) *lpszAuthor = const_cast<char*>(texts::kPluginAuthor);
    if (lpszDescription != nullptr) *lpszDescription = const_cast<char*>(texts::kPluginDescription);
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char* /*lpszVersion*/, korva_server* s) {
    try {
        korva::status::StatusMonitor::Options options;
        options.record_name = korva::platform::StatusRecordName();
        options.manual_cycles = korva::status::kManualCycles;
        return ModuleMonitor().Init(s, &korva::status::TrafficHook, options) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    try {
        return ModuleMonitor().ServePage(s);
    } catch (...) {
        return 0;
    }
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    try {
        ModuleMonitor().Stop();
    } catch (...) {
    }
}

}  // extern "C"
