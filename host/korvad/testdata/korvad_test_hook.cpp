// Test module: a request hook that moves "/old/..." to "/new/..." (only the
// URI, so the server maps the new path itself) and answers "/hook-deny".
#include <cstring>
#include <string>

#include "kvapi.h"

namespace {

// Failure, including a value too long for 4096 bytes, gives an empty string.
std::string Variable(korva_server* s, const char* name) {
    char buffer[4096];
    uint32_t size = sizeof buffer;
    return s->GetVariable(s, name, buffer, &size) ? std::string(buffer) : std::string();
}

int32_t Hook(korva_server* s, int32_t kind) {
    // Only the request hook is handled, compared on the low 16 bits of kind; every other call
    // passes with 1.
    if ((kind & 0xFFFF) != KV_HOOK_REQUEST) return 1;
    std::string uri = Variable(s, "REQUEST_URI");
    if (uri.rfind("/old/", 0) == 0) {
        // substr(5) drops the five characters of "/old/", so "/old/a/b" becomes "/new/a/b".
        std::string moved = "/new/" + uri.substr(5);
        const char* text = moved.c_str();
        s->Service(s, KV_SET_REQUEST_VALUE, KV_VALUE_REQUEST_URI, &text, 0);
    } else if (uri == "/hook-deny") {
        const char* fragment = "<li>denied by the test hook</li>";
        s->Service(s, KV_SEND_ERROR, 403, &fragment, 0);
        // 0 after the error response ends handling here.
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                                   char** description) {
    *name = const_cast<char*>("test hook");
    *version = const_cast<char*>("1.0");
    *author = const_cast<char*>("Korva tests");
    *description = const_cast<char*>("Moves /old/ to /new/.");
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char*, korva_server* s) {
    KV_REQUEST_HOOK_FN hook = &Hook;
    return s->Service(s, KV_REGISTER_HOOK, KV_HOOK_REQUEST, &hook, 0) == 1;
}

// The module only hooks; a request routed to it directly gets a 403.
KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    const char* fragment = "<li>hook only</li>";
    s->Service(s, KV_SEND_ERROR, 403, &fragment, 0);
    return 1;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {}

}  // extern "C"
