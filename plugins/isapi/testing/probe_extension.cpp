// An ISAPI extension for the module tests: records how it was loaded and
// runs the test's handler as HttpExtensionProc. Built twice, with and without
// TerminateExtension.
#include "plugins/isapi/testing/probe_extension.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

IsapiProbeRecord g_record;
// Atomic because request threads read these while a test sets them; SetHandler stores the context
// before the handler, so a thread that sees the new handler also sees its context.
std::atomic<IsapiProbeHandler> g_handler{nullptr};
std::atomic<void*> g_context{nullptr};
// Counted atomically because HttpExtensionProc may run on several threads; copied into the record
// only when IsapiProbe_Record is called.
std::atomic<int> g_requests{0};

void RememberDirectory(char* out, std::size_t size) {
    // On failure an empty string is recorded.
    if (::getcwd(out, size) == nullptr) out[0] = '\0';
}

// Runs when the loader maps the library, before any export is called, so it captures the directory
// current at load time.
__attribute__((constructor)) void OnLoad() {
    ++g_record.loads;
    RememberDirectory(g_record.cwd_at_load, sizeof g_record.cwd_at_load);
}

}  // namespace

extern "C" {

void IsapiProbe_SetHandler(IsapiProbeHandler handler, void* context) {
    g_context.store(context);
    g_handler.store(handler);
}

IsapiProbeRecord* IsapiProbe_Record(void) {
    g_record.requests = g_requests.load();
    return &g_record;
}

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    ++g_record.version_calls;
    RememberDirectory(g_record.cwd_at_version, sizeof g_record.cwd_at_version);
    info->dwExtensionVersion = (2u << 16) | 7u;
    std::strcpy(info->lpszExtensionDesc, "Korva probe extension");
    return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    ++g_requests;
    if (IsapiProbeHandler handler = g_handler.load()) return handler(ecb, g_context.load());
    char text[] = "probe";
    // Length of "probe" without its terminator.
    DWORD n = 5;
    ecb->WriteClient(ecb->ConnID, text, &n, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS;
}

#ifndef PROBE_NO_TERMINATE
BOOL WINAPI TerminateExtension(DWORD flags) {
    ++g_record.terminate_calls;
    // Kept so a test can check that the registry passed HSE_TERM_MUST_UNLOAD.
    g_record.terminate_flags = flags;
    return TRUE;
}
#endif

}  // extern "C"
