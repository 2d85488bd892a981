// A stand-in for aspnet_bridge in the loader's tests: it names itself by the
// place it was built for, and answers every request with that name.
#include <cstring>
#include <string>

#include "kvapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                      char** description) {
    static char n[] = "fake bridge " FAKE_BRIDGE_TAG;
    static char v[] = "9.9";
    static char a[] = "test";
    static char d[] = "stands in for aspnet_bridge";
    *name = n;
    *version = v;
    *author = a;
    *description = d;
}

EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server*) { return 1; }

EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    const char* head = "Content-Type: text/plain";
    s->Service(s, KV_SEND_HEADERS, 0, &head, 0);
    const char body[] = FAKE_BRIDGE_TAG;
    s->WriteBody(s, body, sizeof body - 1);
    s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
    return 7;
}

#ifndef FAKE_BRIDGE_INCOMPLETE
EXPORT void KVAPI Korva_FreePlugin(void) {}
#endif
