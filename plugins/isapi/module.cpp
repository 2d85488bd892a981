// isapi_bridge: runs ISAPI extensions. Korva_InitPlugin loads the extensions
// that Plugins/ISAPI.ini names; Korva_PluginProc hands each request to the
// extension mapped to its file extension through a control block.
#include <cstdio>
#include <string>

#include "kvapi.h"
#include "platform/profile.h"
#include "plugins/isapi/bridge.h"
#include "plugins/isapi/config.h"
#include "plugins/isapi/control_block.h"
#include "plugins/isapi/registry.h"
#include "plugins/isapi/texts.h"

namespace korva::isapi {
namespace {

// Filled by Korva_InitPlugin, read without locks while serving, emptied by
// Korva_FreePlugin.
struct Module {
    Registry registry;
    Identity identity;
};

Module& State() {
    static Module module;
    return module;
}

// Loading messages go to the console the server may run in, and to its log.
void Report(korva_server* s, const std::string& message) {
    const std::string line = ConsoleLine(message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const char* text = message.c_str();
    s->Service(s, KV_LOG, 0, &text, 0);
}

void Init(korva_server* s) {
    Module& module = State();
    module.registry.Release();
    module.identity = Identity{};

    const std::string root = ServerRoot();
    const Config config = ReadConfig(platform::profile::Document::Load(ConfigPath(root)));
    if (!config.enabled) {
        Report(s, texts::kNoExtensionLoaded);
        return;
    }
    module.registry.Load(config, root, [s](const std::string& message) { Report(s, message); });

    uintptr_t* token = nullptr;
    if (s->Service(s, KV_IMPERSONATION_TOKEN, 0, &token, 0) == 1 && token != nullptr) {
        module.identity.impersonate = true;
        module.identity.token = *token;
    }
}

}  // namespace
}  // namespace korva::isapi

namespace isapi = korva::isapi;
namespace texts = korva::isapi::texts;

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** lpszPluginName, char** lpszVersion,
                                                   char** lpszAuthor, char** lpszDescription) {
    if (lpszPluginName != nullptr) *lpszPluginName = const_cast<char*>(texts::kPluginName);
    if (lpszVersion != nullptr) *lpszVersion = const_cast<char*>(texts::kPluginVersion);
    if (lpszAuthor != nullptr) *lpszAuthor = const_cast<char*>(texts::kPluginAuthor);
    if (lpszDescription != nullptr) *lpszDescription = const_cast<char*>(texts::kPluginDescription);
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char* /*lpszVersion*/, korva_server* s) {
    // The module serves (with the "no extension" error at worst) whatever
    // could be loaded.
    if (s == nullptr) return 1;
    try {
        isapi::Init(s);
    } catch (...) {
    }
    return 1;
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    if (s == nullptr) return 0;
    try {
        isapi::Module& module = isapi::State();
        isapi::HandleRequest(s, module.registry, module.identity);
    } catch (...) {
        // Only the set-up before the extension runs can throw (memory); the
        // request is still unanswered then.
        const char* fragment = texts::kOutOfMemory;
        s->Service(s, KV_SEND_ERROR, 500, &fragment, 0);
    }
    return 0;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    try {
        isapi::State().registry.Release();
    } catch (...) {
    }
}

}  // extern "C"
