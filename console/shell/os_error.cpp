#include "console/shell/os_error.h"

#include <QString>
#include <cstring>

#include "console/shell/text.h"

namespace korva::console::shell {

std::string SystemErrorText(int error) {
    // The GNU strerror_r translates by LC_MESSAGES, which QApplication took
    // from the environment; its text is in the locale's code page.
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

void ShowOsErrorBox(ConsoleUi& ui, const std::string& systemText) {
    const QString text = ToQt(systemText).left(260).trimmed();
    ui.ShowConsoleMessage(FromQt(text), "Korva网站服务器 - OS Error : ", kErrorBox);
}

}  // namespace korva::console::shell
