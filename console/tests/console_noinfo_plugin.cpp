// A module with every entry point but Korva_GetPluginInfo: not a plugin to the console.
#include "kvapi.h"

extern "C" {
KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server*) { return 1; }
KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server*) { return 0; }
KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {}
}
