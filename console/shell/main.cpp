// korvadesk: the administrator's console of the Korva web server. It runs from
// the server root, the directory that holds it, korvad and korva-sc.
#include <QApplication>
#include <QLocale>
#include <cstdlib>
#include <exception>

#include "console/shell/icons.h"
#include "console/shell/main_window.h"
#include "console/shell/os_error.h"
#include "console/shell/platform_service.h"
#include "console/shell/process_launcher.h"
#include "console/shell/qt_console_ui.h"
#include "console/shell/text.h"

namespace {

using namespace korva::console::shell;

// An error that escapes a handler ends the console after telling the administrator.
class ConsoleApplication : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            Fail(e.what());
        } catch (...) {
            Fail("unknown error");
        }
        return false;
    }

  private:
    [[noreturn]] static void Fail(const char* what) {
        QtConsoleUi ui(1.0f);
        ShowOsErrorBox(ui, what);
        std::exit(0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ConsoleApplication app(argc, argv);
    // The window lives on in the tray; only "退出(&Q)..." or closing it ends the console.
    ConsoleApplication::setQuitOnLastWindowClosed(false);
    LoadQtTranslations(QLocale::system());
    QApplication::setWindowIcon(ProgramIcon());
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    QApplication::setFont(font);

    PlatformServiceBackend service;
    QtProcessLauncher launcher;
    ShellDeps deps;
    deps.serverRoot = FromQt(QCoreApplication::applicationDirPath());
    deps.service = &service;
    deps.launcher = &launcher;
    MainWindow window(deps);
    if (!window.Start()) return 0;
    app.exec();
    return 0;
}
