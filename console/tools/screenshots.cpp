// korvadesk_screenshots: shows every tab of the console, the site editor, the
// wizard's pages and the certificate dialog on a real display (Xvfb with a
// window manager), and saves each window with its frame as a PNG.
//   korvadesk_screenshots SERVER_ROOT OUTPUT_DIR SUFFIX
// The service is a stand-in that reads "running"; nothing is started.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <functional>

#include "console/shell/editor_tabs.h"
#include "console/shell/icons.h"
#include "console/shell/main_window.h"
#include "console/shell/qt_console_ui.h"
#include "console/shell/service_control.h"
#include "console/shell/text.h"

namespace {

using namespace korva::console;
using namespace korva::console::shell;

// Answers a fixed state and grants rights, so no real service is queried or changed.
class RunningService : public ServiceBackend {
  public:
    int QueryServiceState() override { return 4; }
    bool HasRights() override { return true; }
};

// Reports success for every launch and editor request without starting anything.
class NoLauncher : public ProcessLauncher {
  public:
    bool Launch(const std::string&, const std::vector<std::string>&) override { return true; }
    bool OpenInTextEditor(const std::string&) override { return true; }
};

// Lets the window manager and the widgets settle.
void Settle(int ms = 400) {
    // A nested event loop keeps timers and painting running while waiting; a plain sleep would
    // freeze them.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window with the frame its window manager drew around it.
void Save(QWidget* w, const QString& dir, const QString& name, const QString& suffix) {
    w->raise();
    w->activateWindow();
    Settle();
    // grabWindow with id 0 copies this rectangle of the whole screen, which is what brings in the
    // frame the window manager drew.
    const QRect frame = w->frameGeometry();
    QScreen* screen = w->screen();
    const QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    // Files are named name-suffix.png, for example tab-3-sites-SUFFIX.png for the third tab.
    shot.save(dir + "/" + name + "-" + suffix + ".png");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A wrong argument count exits with 2; a failed Start exits with 1.
    if (argc != 4) return 2;
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const QString suffix = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(out);
    // Chinese translations with CJK font families, so the console's texts render in Chinese.
    LoadQtTranslations(QLocale(QLocale::Chinese, QLocale::China));
    QApplication::setWindowIcon(ProgramIcon());
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    QApplication::setFont(font);

    RunningService service;
    NoLauncher launcher;
    ShellDeps deps;
    deps.serverRoot = FromQt(root);
    deps.service = &service;
    deps.launcher = &launcher;
    deps.trayAvailable = [] { return false; };
    MainWindow window(deps);
    if (!window.Start()) return 1;
    Settle(1500);  // the state timer and the monitor fill their texts

    // Names follow tab order: index i saves as tab-(i+1)-name, so index 2 gives tab-3-sites.
    const char* tabs[] = {"service",  "settings", "sites", "certificates",
                          "mappings", "plugins",  "more"};
    for (int i = 0; i < window.Tabs().count(); ++i) {
        window.Tabs().setCurrentIndex(i);
        Save(&window, out, QStringLiteral("tab-%1-%2").arg(i + 1).arg(tabs[i]), suffix);
    }

    EditorContext context{config::ServerRoot{FromQt(root)}, &window.Ui(), &window.Service(),
                          window.DpiScale()};
    EditorTabs& e = window.Editors();
    // Edits the first site; when BeginEdit gives nothing, no site-editor picture is taken.
    if (auto form = e.sites.BeginEdit(0, e.certificates.Records())) {
        SiteEditorDialog editor(*form, context, &window);
        editor.show();
        Save(&editor, out, "site-editor", suffix);
    }

    {
        NewSiteWizardDialog wizard(e.sites.Rows(), context, &window);
        wizard.show();
        // The Next button is looked up by object name and clicked after each saved page.
        auto* next = wizard.findChild<QPushButton*>(QStringLiteral("下一步"));
        // Each entry names a line edit by object name and the text to type into it; a null value
        // means the page is saved as shown. Starting at page 1, the five entries save wizard-1 to
        // wizard-5, between wizard-0-welcome and wizard-6-finish.
        const std::pair<const char*, const char*> fill[] = {{"站点名字", "shop"},
                                                            {"站点域名", "shop.example.org"},
                                                            {"网站目录", "/srv/www/shop"},
                                                            {"默认页面", nullptr},
                                                            {"允许插件", nullptr}};
        Save(&wizard, out, "wizard-0-welcome", suffix);
        next->click();
        int page = 1;
        for (const auto& [field, value] : fill) {
            if (value) {
                if (auto* edit = wizard.findChild<QLineEdit*>(QString::fromUtf8(field)))
                    edit->setText(QString::fromUtf8(value));
            }
            Save(&wizard, out, QStringLiteral("wizard-%1").arg(page++), suffix);
            next->click();
        }
        Save(&wizard, out, "wizard-6-finish", suffix);
        wizard.hide();
    }

    // The certificate dialog, in a folder that holds certificates and keys.
    QtConsoleUi ui(window.DpiScale());
    ui.SetMainWindow(&window);
    // Armed before PickOpenFile because the modal file dialog blocks; the callback runs inside the
    // dialog's own loop, saves it, and rejects it so that PickOpenFile returns and main can end.
    QTimer::singleShot(300, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        Settle(800);
        Save(dialog, out, "certificate-dialog", suffix);
        dialog->reject();
    });
    ui.PickOpenFile("选择证书文件...", "X.509 证书文件 (*.crt | *.cer | *.pem)",
                    "*.crt;*.cer;*.pem", FromQt(root) + "/Certificates");
    return 0;
}
