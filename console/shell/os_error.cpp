#include "console/shell/os_error.h"

#include <QString>

#include "console/shell/text.h"

namespace korva::console::shell {

void ShowOsErrorBox(ConsoleUi& ui, const std::string& systemText) {
    const QString text = ToQt(systemText).left(260).trimmed();
    ui.ShowConsoleMessage(FromQt(text), "Korva网站服务器 - OS Error : ", kErrorBox);
}

}  // namespace korva::console::shell
