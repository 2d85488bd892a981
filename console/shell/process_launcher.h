// Running the service commands (briefly, in order) and starting the text
// editor detached; output goes nowhere. UI thread only.
#pragma once

#include "console/config/console_io.h"

namespace korva::console::shell {

class QtProcessLauncher : public ProcessLauncher {
  public:
    // How long a service command may take before it is given up and ended.
    static constexpr int kCommandTimeoutMs = 5000;

    bool Launch(const std::string& program, const std::vector<std::string>& args) override;
    // $VISUAL when set, else the desktop's opener (xdg-open).
    bool OpenInTextEditor(const std::string& path) override;
};

}  // namespace korva::console::shell
