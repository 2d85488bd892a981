// Control of the probe extension that the module tests load through the
// bridge. A test opens the same library file itself (the loader hands back
// the already loaded copy), installs a handler that runs as the extension's
// HttpExtensionProc, and reads what the extension saw while it loaded.
#pragma once

#include "plugins/isapi/isapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD (*IsapiProbeHandler)(EXTENSION_CONTROL_BLOCK* ecb, void* context);

typedef struct IsapiProbeRecord {
    int loads;           /* constructor runs */
    int version_calls;   /* GetExtensionVersion */
    int terminate_calls; /* TerminateExtension */
    DWORD terminate_flags;
    int requests; /* HttpExtensionProc */
    char cwd_at_load[4096];
    char cwd_at_version[4096];
} IsapiProbeRecord;

/* Null handler: the probe answers "probe" through WriteClient. */
typedef void (*IsapiProbeSetHandlerFn)(IsapiProbeHandler handler, void* context);
typedef IsapiProbeRecord* (*IsapiProbeRecordFn)(void);

#ifdef __cplusplus
}
#endif
