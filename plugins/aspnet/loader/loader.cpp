// aspnet_loader: forwards the four entry points to aspnet_bridge where the
// .NET Framework 4 (here: Mono's System.Web 4.0, as the setup step recorded
// it) is installed, and otherwise stays loadable and answers in its own name.
// The decision is taken once, when the library is loaded, so that a library
// that is only loaded to be described (the console's plugin list) already
// reports it. Entry points may be called from any thread; the state they read
// is written before the first of them can run and never changes until
// Korva_FreePlugin.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvapi.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "plugins/aspnet/loader/texts.h"

namespace {

namespace platform = korva::platform;
namespace reg = korva::platform::registry;
using namespace korva::aspnet::loader;

struct Loader {
    bool forwarding = false;
    platform::DynamicLibrary bridge;
    KORVA_GET_PLUGIN_INFO_FN get_info = nullptr;
    KORVA_INIT_PLUGIN_FN init = nullptr;
    KORVA_PLUGIN_PROC_FN proc = nullptr;
    KORVA_FREE_PLUGIN_FN free = nullptr;
};

// Constructed on first use from the library constructor below, destroyed when
// the library is unloaded (closing a bridge that was never freed).
Loader& State() {
    static Loader loader;
    return loader;
}

bool FrameworkInstalled() {
    const reg::Registry registry;
    const std::string key = reg::KeyPath(reg::kLocalMachine, kSetupKey);
    // A missing value, or one that is not a 4-byte number, reads as 0.
    if (registry.GetDword(key, "Install").value_or(0) != 1) return false;
    const std::string path = registry.GetText(key, "InstallPath").value_or("");
    return path.find(kRequiredVersion) != std::string::npos;
}

bool LoadBridge(platform::DynamicLibrary& library) {
    const std::string file = std::string(kBridgeName) + platform::LibrarySuffix();
    if (library.Open(file)) return true;
    const std::string plugins = platform::JoinPath(platform::ExecutableDirectory(), "Plugins");
    return library.Open(platform::JoinPath(plugins, file));
}

__attribute__((constructor)) void Decide() {
    Loader& s = State();
    s.forwarding = false;
    if (!FrameworkInstalled()) return;
    if (!LoadBridge(s.bridge)) return;
    s.get_info = s.bridge.Function<KORVA_GET_PLUGIN_INFO_FN>("Korva_GetPluginInfo");
    s.init = s.bridge.Function<KORVA_INIT_PLUGIN_FN>("Korva_InitPlugin");
    s.proc = s.bridge.Function<KORVA_PLUGIN_PROC_FN>("Korva_PluginProc");
    s.free = s.bridge.Function<KORVA_FREE_PLUGIN_FN>("Korva_FreePlugin");
    if (!s.get_info || !s.init || !s.proc || !s.free) {
        s.bridge.Close();
        s.get_info = nullptr;
        s.init = nullptr;
        s.proc = nullptr;
        s.free = nullptr;
        return;
    }
    s.forwarding = true;
}

}  // namespace

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                                   char** description) {
    Loader& s = State();
    if (s.forwarding) {
        s.get_info(name, version, author, description);
        return;
    }
    *name = const_cast<char*>(kName);
    *version = const_cast<char*>(kVersion);
    *author = const_cast<char*>(kAuthor);
    *description = const_cast<char*>(kDescription);
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char* version, korva_server* s) {
    Loader& state = State();
    if (state.forwarding) return state.init(version, s) ? 1 : 0;
    return 1;
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    Loader& state = State();
    if (state.forwarding) return state.proc(s);
    // The host only reads the fragment during the call; a writable copy keeps
    // the interface's char* from pointing into our read-only texts.
    std::vector<char> fragment(kErrorFragment, kErrorFragment + sizeof kErrorFragment);
    char* data = fragment.data();
    s->Service(s, KV_SEND_ERROR, 500, &data, 0);
    return 0;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    Loader& state = State();
    if (!state.forwarding) return;
    state.free();
    state.forwarding = false;
    state.bridge.Close();
}

}  // extern "C"
