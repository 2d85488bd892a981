// The service "Korva" as the platform's service records report it. UI thread only.
#pragma once

#include "console/config/console_io.h"

namespace korva::console::shell {

class PlatformServiceBackend : public ServiceBackend {
  public:
    int QueryServiceState() override;
    bool HasRights() override;
};

}  // namespace korva::console::shell
