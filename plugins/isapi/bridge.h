// Korva_PluginProc for ISAPI: picks the extension for a request, builds its
// EXTENSION_CONTROL_BLOCK in memory from the host (KV_ALLOC), runs
// HttpExtensionProc and serves the block's callbacks through the host's
// functions. Requests run on any host thread; an extension that answers
// HSE_STATUS_PENDING may call the callbacks from threads of its own.
#pragma once

#include <cstdint>

#include "kvapi.h"
#include "plugins/isapi/registry.h"

namespace korva::isapi {

// Module-wide impersonation state, taken from the host at initialisation.
struct Identity {
    bool impersonate = false;
    uintptr_t token = 0;
};

// Handles one request routed to the module. The request is completed here,
// or later by the extension's HSE_REQ_DONE_WITH_SESSION; the host sees
// KV_END_REQUEST once either way.
// `identity` must stay valid until every request has completed.
void HandleRequest(korva_server* s, const Registry& registry, const Identity& identity);

// The Windows calls around running request code. Linux has neither access
// tokens nor COM: the host never reports impersonation in force and no
// extension needs an apartment, so these do nothing here.
void ImpersonateLoggedOnUser(uintptr_t token);
void RevertToSelf();
void CoInitialize();
void CoUninitialize();

}  // namespace korva::isapi
