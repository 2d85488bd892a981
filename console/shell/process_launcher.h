// Running the service commands (briefly, in order) and starting the text
// editor detached; output goes nowhere. UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/config/console_io.h"

namespace korva::console::shell {

// One way to open a file: a program and its arguments. `opener` marks the
// desktop's opener, whose exit status tells whether it found a program.
struct EditorCommand {
    std::string program;
    std::vector<std::string> args;
    bool opener = false;
};

// The ways to open a text file, best first: the desktop's opener (xdg-open,
// which uses the portal inside a sandbox), then $VISUAL, then $EDITOR inside a
// terminal emulator, since a terminal editor started without one runs where
// nobody sees it. `getenv` reads the environment, `find` gives the full path
// of an installed program or "" when it is not installed.
std::vector<EditorCommand> TextEditorCommands(
    const std::string& path, const std::function<std::string(const char*)>& getenv,
    const std::function<std::string(const std::string&)>& find);

class QtProcessLauncher : public ProcessLauncher {
  public:
    // How long a service command may take before it is given up and ended.
    static constexpr int kCommandTimeoutMs = 5000;
    // How long the desktop's opener is given to say that it found nothing.
    static constexpr int kOpenerWaitMs = 3000;

    bool Launch(const std::string& program, const std::vector<std::string>& args) override;
    // The first of TextEditorCommands that works; false when none does.
    bool OpenInTextEditor(const std::string& path) override;
};

}  // namespace korva::console::shell
