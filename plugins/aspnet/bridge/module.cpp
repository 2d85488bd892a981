// aspnet_bridge: the four entry points lead into the managed half
// (KorvaAspNet.dll, beside this library) through an embedded Mono runtime,
// which is started once per process by Korva_InitPlugin and lives until the
// process ends. The native half also keeps what the managed half cannot do
// portably: the registry file, the GBK error page and impersonation.
//
// Threads: a host thread is attached to the runtime by the first entry point
// it calls and stays attached until it ends (attaching builds a managed
// thread object and costs a round of system calls, too much for every
// request). The collector stops such threads by signal wherever they are,
// in the server's code, another module or waiting for a client (see Start).
#include <dlfcn.h>
#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvapi.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "plugins/aspnet/bridge/texts.h"

namespace {

namespace platform = korva::platform;
namespace reg = korva::platform::registry;
namespace texts = korva::aspnet::bridge;

constexpr char kManagedAssembly[] = "KorvaAspNet.dll";
constexpr char kMonoLibrary[] = "libmonosgen-2.0.so.1";

// ------------------------------------------------------------ host calls

void Log(korva_server* s, const std::string& message) {
    const char* text = message.c_str();
    s->Service(s, KV_LOG, 0, &text, 0);
}

// The module's error page: header block, one body write, end of request.
void SendErrorPage(korva_server* s, std::string_view gbk_message) {
    const char* headers = texts::kErrorHeaders;
    s->Service(s, KV_SEND_HEADERS, 0, &headers, 0);
    std::string body;
    body.reserve(sizeof texts::kErrorPageBefore + gbk_message.size() +
                 sizeof texts::kErrorPageAfter);
    body.append(texts::kErrorPageBefore).append(gbk_message).append(texts::kErrorPageAfter);
    s->WriteBody(s, body.data(), static_cast<uint32_t>(body.size()));
    s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
}

// ------------------------------------------------------------ internal calls
// Registered under the managed class Native (no namespace); the icall table
// is process-wide, so they serve every application domain.

std::string Utf8(MonoString* text) {
    if (!text) return {};
    MonoError error;
    char* utf8 = mono_string_to_utf8_checked(text, &error);
    if (!utf8) {
        mono_error_cleanup(&error);
        return {};
    }
    std::string out(utf8);
    mono_free(utf8);
    return out;
}

std::string LocalMachineKey(MonoString* subkey) {
    return reg::KeyPath(reg::kLocalMachine, Utf8(subkey));
}

void IcallSendError(korva_server* s, MonoString* message) {
    SendErrorPage(s, platform::Utf8ToGbk(Utf8(message)));
}

MonoBoolean IcallRegistryKeyExists(MonoString* key) {
    return reg::Registry().KeyExists(LocalMachineKey(key));
}

MonoString* IcallRegistryGetText(MonoString* key, MonoString* name) {
    std::optional<std::string> text = reg::Registry().GetText(LocalMachineKey(key), Utf8(name));
    return text ? mono_string_new(mono_domain_get(), text->c_str()) : nullptr;
}

MonoBoolean IcallRegistryCreateKey(MonoString* key) {
    return reg::Registry().CreateKey(LocalMachineKey(key));
}

MonoBoolean IcallRegistrySetText(MonoString* key, MonoString* name, MonoString* value) {
    return reg::Registry().SetText(LocalMachineKey(key), Utf8(name), Utf8(value));
}

// ASP.NET compiles under Path.GetTempPath(), and empties the directory it
// picks there each time it creates an application unless the environment
// says otherwise. The runtime's own answer comes from TMPDIR; changing the
// environment of a server whose other modules' threads are running (and
// spawning) is no option, so the bridge answers the question itself: the
// server's own directory under the install root, or, on the thread that is
// creating a site's application, that site's directory below it, so that
// ASP.NET's emptying reaches that site's old files and nothing else.
std::mutex g_temp_mu;
std::string g_temp_base;  // empty until the managed half names it
thread_local std::string t_temp_site;

MonoString* IcallGetTempPath() {
    std::string path = t_temp_site;
    if (path.empty()) {
        std::lock_guard lock(g_temp_mu);
        path = g_temp_base;
    }
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        path = tmp && *tmp ? tmp : "/tmp";
    }
    return mono_string_new(mono_domain_get(), path.c_str());
}

void IcallSetTempBase(MonoString* path) {
    std::lock_guard lock(g_temp_mu);
    g_temp_base = Utf8(path);
}

void IcallSetTempForThread(MonoString* path) { t_temp_site = Utf8(path); }

MonoString* IcallServerRoot() {
    return mono_string_new(mono_domain_get(), platform::ServerRoot().c_str());
}

// Every application domain but the root, by number: the bridge compares two
// lists to find a domain that a failed creation left behind.
MonoArray* IcallDomainIds() {
    struct Ids {
        MonoDomain* root;
        std::vector<int32_t> ids;
    } found{mono_get_root_domain(), {}};
    mono_domain_foreach(
        [](MonoDomain* domain, void* data) {
            auto* f = static_cast<Ids*>(data);
            if (domain != f->root) f->ids.push_back(mono_domain_get_id(domain));
        },
        &found);
    MonoArray* array =
        mono_array_new(mono_domain_get(), mono_get_int32_class(), found.ids.size());
    for (std::size_t i = 0; i < found.ids.size(); ++i)
        mono_array_set(array, int32_t, i, found.ids[i]);
    return array;
}

// Unloads a domain that a failed creation left behind; false when it could not.
MonoBoolean IcallUnloadDomain(int32_t id) {
    MonoDomain* domain = mono_domain_get_by_id(id);
    if (!domain || domain == mono_get_root_domain()) return 0;
    MonoObject* exception = nullptr;
    mono_domain_try_unload(domain, &exception);
    return exception == nullptr;
}

// Linux has no access tokens (the host hands out 0): nothing to take on, and
// so nothing to revert.
MonoBoolean IcallImpersonate(void* /*token*/) { return 0; }
void IcallRevertToSelf() {}

// Exported by the runtime, though not in its installed headers: an internal
// call that runs as the runtime's own do, in the thread's GC-unsafe state.
// Ours create and read managed objects and one unloads a domain, none of
// which may happen in the GC-safe state that mono_add_internal_call's calls
// run in; under the runtime's hybrid suspension a thread that blocks in one
// of them (a slow client behind SendError) is still suspended for a
// collection, by a signal.
extern "C" void mono_dangerous_add_raw_internal_call(const char* name, const void* method);

void AddCall(const char* name, const void* method) {
    mono_dangerous_add_raw_internal_call(name, method);
}

void RegisterInternalCalls() {
    AddCall("Native::SendError", reinterpret_cast<const void*>(&IcallSendError));
    AddCall("Native::RegistryKeyExists", reinterpret_cast<const void*>(&IcallRegistryKeyExists));
    AddCall("Native::RegistryGetText", reinterpret_cast<const void*>(&IcallRegistryGetText));
    AddCall("Native::RegistryCreateKey", reinterpret_cast<const void*>(&IcallRegistryCreateKey));
    AddCall("Native::RegistrySetText", reinterpret_cast<const void*>(&IcallRegistrySetText));
    AddCall("Native::Impersonate", reinterpret_cast<const void*>(&IcallImpersonate));
    AddCall("Native::RevertToSelf", reinterpret_cast<const void*>(&IcallRevertToSelf));
    AddCall("Native::SetTempBase", reinterpret_cast<const void*>(&IcallSetTempBase));
    AddCall("Native::SetTempForThread", reinterpret_cast<const void*>(&IcallSetTempForThread));
    AddCall("Native::ServerRoot", reinterpret_cast<const void*>(&IcallServerRoot));
    AddCall("Native::DomainIds", reinterpret_cast<const void*>(&IcallDomainIds));
    AddCall("Native::UnloadDomain", reinterpret_cast<const void*>(&IcallUnloadDomain));
    // Registered calls are looked up before the runtime's own table.
    AddCall("System.IO.Path::get_temp_path", reinterpret_cast<const void*>(&IcallGetTempPath));
}

// ------------------------------------------------------------ the runtime

using InitThunk = MonoBoolean (*)(korva_server*, MonoException**);
using ProcThunk = int32_t (*)(korva_server*, int32_t*, MonoException**);
using FreeThunk = void (*)(MonoException**);

struct Runtime {
    bool ready = false;
    std::string error;                        // why it is not ready
    MonoDomain* domain = nullptr;
    InitThunk init = nullptr;
    ProcThunk proc = nullptr;
    FreeThunk free = nullptr;
};

std::once_flag g_start_once;
Runtime g_runtime;

std::string ThisLibrary() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&RegisterInternalCalls), &info) || !info.dli_fname)
        return {};
    return info.dli_fname;
}

std::string DirectoryOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

void* Thunk(MonoClass* klass, const char* name, int params, std::string* error) {
    MonoMethod* method = mono_class_get_method_from_name(klass, name, params);
    if (!method) {
        *error = std::string("Application.") + name + " is missing from " + kManagedAssembly;
        return nullptr;
    }
    return mono_method_get_unmanaged_thunk(method);
}

void Start(Runtime& rt) {
    const std::string library = ThisLibrary();
    if (library.empty()) {
        rt.error = "aspnet_bridge cannot find its own file";
        return;
    }
    // The runtime is linked into this library, which the host opened with
    // local symbols; the runtime's own native helpers (System.Native) look
    // its symbols up globally, so they must be made global first.
    if (!dlopen(kMonoLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD)) {
        const char* why = dlerror();
        rt.error =
            std::string("cannot make the Mono runtime global: ") + (why ? why : kMonoLibrary);
        return;
    }
    // A started runtime can never be unloaded, so neither can this library.
    dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);

    // The managed half sits beside this library. Every application domain
    // that ASP.NET creates must load it too (its host type lives there), and
    // the runtime's assembly path is searched from every domain: so nothing is
    // installed into the system's assembly cache and no site's bin is touched.
    const std::string dir = DirectoryOf(library);
    std::string path = dir;
    if (const char* mono_path = std::getenv("MONO_PATH"); mono_path && *mono_path) {
        path.append(":").append(mono_path);
    }
    mono_set_assemblies_path(path.c_str());
    mono_config_parse(nullptr);
    // One server process hosts every site's application. By default an
    // exception that nothing catches on any thread ends the process, and the
    // runtime itself makes such exceptions when it unloads an application: a
    // System.Threading.Timer scheduler aborted in the middle of sorting its
    // timers turns the abort into an InvalidOperationException. A thread
    // that fails so ends alone, as before .NET 2.0 (and the runtime still
    // reports it on standard error).
    mono_config_parse_memory(
        "<configuration><legacyUnhandledExceptionPolicy enabled=\"1\"/></configuration>");
    // Host threads stay attached between requests and wait in the server's
    // own code, where they never reach a safepoint: a collector that asks
    // running threads to stop cooperatively (this runtime's default) would
    // wait for them for ever, and every request with it. Stopped by signal,
    // such a thread costs nothing to ask. Set before the runtime starts and
    // reads it; an administrator's own choice is kept.
    setenv("MONO_THREADS_SUSPEND", "preemptive", 0);
    rt.domain = mono_jit_init_version("korva", "v4.0.30319");
    if (!rt.domain) {
        rt.error = "the Mono runtime did not start";
        return;
    }
    RegisterInternalCalls();

    const std::string file = platform::JoinPath(dir, kManagedAssembly);
    MonoAssembly* assembly = mono_domain_assembly_open(rt.domain, file.c_str());
    if (!assembly) {
        rt.error = "cannot load " + file;
        return;
    }
    MonoClass* app = mono_class_from_name(mono_assembly_get_image(assembly), "", "Application");
    if (!app) {
        rt.error = std::string("no class Application in ") + kManagedAssembly;
        return;
    }
    rt.init = reinterpret_cast<InitThunk>(Thunk(app, "InitPlugin", 1, &rt.error));
    rt.proc = reinterpret_cast<ProcThunk>(Thunk(app, "PluginProc", 2, &rt.error));
    rt.free = reinterpret_cast<FreeThunk>(Thunk(app, "FreePlugin", 0, &rt.error));
    rt.ready = rt.init && rt.proc && rt.free;
}

// The calling thread's standing with the runtime: attached by its first
// entry point, detached when the thread ends.
class AttachedThread {
  public:
    AttachedThread() = default;
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;
    ~AttachedThread() {
        // The runtime may have let go of the thread itself (an abort that
        // ended it); detaching it twice is fatal.
        if (thread_ && mono_domain_get()) mono_thread_detach(thread_);
    }

    void Ensure(MonoDomain* domain) {
        if (known_) return;
        known_ = true;
        // The thread that started the runtime is attached already, for good.
        if (!mono_domain_get()) thread_ = mono_thread_attach(domain);
    }

  private:
    bool known_ = false;
    MonoThread* thread_ = nullptr;
};

thread_local AttachedThread t_thread;

class ThreadScope {
  public:
    explicit ThreadScope(MonoDomain* domain) { t_thread.Ensure(domain); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

std::string ExceptionText(MonoException* exception) {
    MonoObject* nested = nullptr;
    MonoString* text = mono_object_to_string(reinterpret_cast<MonoObject*>(exception), &nested);
    return nested ? std::string("(the exception could not be described)") : Utf8(text);
}

}  // namespace

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** name, char** version, char** author,
                                                   char** description) {
    *name = const_cast<char*>(texts::kName);
    *version = const_cast<char*>(texts::kVersion);
    *author = const_cast<char*>(texts::kAuthor);
    *description = const_cast<char*>(texts::kDescription);
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char* /*version*/, korva_server* s) {
    try {
        std::call_once(g_start_once, [] { Start(g_runtime); });
        if (!g_runtime.ready) {
            Log(s, "aspnet_bridge: " + g_runtime.error);
            std::fprintf(stderr, "aspnet_bridge: %s\n", g_runtime.error.c_str());
            return 0;
        }
        ThreadScope scope(g_runtime.domain);
        MonoException* exception = nullptr;
        const MonoBoolean ok = g_runtime.init(s, &exception);
        if (exception) {
            const std::string text = ExceptionText(exception);
            Log(s, text);
            std::fprintf(stderr, "%s\n", text.c_str());
            return 0;
        }
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    // Whether the headers went out (1) and whether the request has ended
    // (2), seen alike by both application domains for as long as this call
    // lasts; the managed half lets go of it before the call returns.
    int32_t state = 0;
    try {
        if (!g_runtime.ready) {
            SendErrorPage(s, texts::kUncaught);
            return 0;
        }
        ThreadScope scope(g_runtime.domain);
        MonoException* exception = nullptr;
        const int32_t result = g_runtime.proc(s, &state, &exception);
        if (!exception) return result;
    } catch (...) {
    }
    // Something escaped the managed half, as a late abort from an unloading
    // application can: the error page, unless the request was answered.
    if (!(state & 2)) SendErrorPage(s, texts::kUncaught);
    return 0;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    if (!g_runtime.ready) return;
    ThreadScope scope(g_runtime.domain);
    MonoException* exception = nullptr;
    g_runtime.free(&exception);
}

}  // extern "C"
