// Starting the service commands and the text editor as detached processes
// whose output goes nowhere; the console never waits for them. UI thread only.
#pragma once

#include "console/config/console_io.h"

namespace korva::console::shell {

class QtProcessLauncher : public ProcessLauncher {
  public:
    bool Launch(const std::string& program, const std::vector<std::string>& args) override;
    // $VISUAL when set, else the desktop's opener (xdg-open).
    bool OpenInTextEditor(const std::string& path) override;
};

}  // namespace korva::console::shell
