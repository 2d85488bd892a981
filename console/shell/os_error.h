// The box that reports a system error before the console ends. UI thread only.
#pragma once

#include <string>

#include "console/config/console_io.h"

namespace korva::console::shell {

// The system's text for `error` in the language of the system's locale.
std::string SystemErrorText(int error);

// Shows `systemText` (cut to 260 characters, blanks trimmed) with the error
// icon and the caption "Korva网站服务器 - OS Error : ".
void ShowOsErrorBox(ConsoleUi& ui, const std::string& systemText);

}  // namespace korva::console::shell
