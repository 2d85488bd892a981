/*
 * Passes the backend's state and rights queries straight to the platform service layer, and asks
 * for the state of the service named kServiceName.
 */
#include "console/shell/platform_service.h"

#include "console/shell/service_view.h"
#include "platform/service.h"

namespace korva::console::shell {

int PlatformServiceBackend::QueryServiceState() {
    return korva::platform::service::QueryState(kServiceName);
}

bool PlatformServiceBackend::HasRights() { return korva::platform::service::HasRights(); }

}  // namespace korva::console::shell
