// A module whose information texts are GBK, as a plugin written for Chinese
// Windows gives them; the console must show them decoded.
#include "kvapi.h"

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                                   char** description) {
    // "测试插件", "2.1", "韩梅", "用于控制台测试。"
    static char n[] = "\xB2\xE2\xCA\xD4\xB2\xE5\xBC\xFE";
    static char v[] = "2.1";
    static char a[] = "\xBA\xAB\xC3\xB7";
    static char d[] = "\xD3\xC3\xD3\xDA\xBF\xD8\xD6\xC6\xCC\xA8\xB2\xE2\xCA\xD4\xA1\xA3";
    *name = n;
    *version = v;
    *author = a;
    *description = d;
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server*) { return 1; }
KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server*) { return 0; }
KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {}
}
