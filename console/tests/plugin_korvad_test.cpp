// A plugin added in the console reaches the real server: korvad and korva-sc
// at the top of a temporary server root, the service installed and started
// from the service tab, then a module added on the plugin tab, whose restart
// makes korvad load it.
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTreeWidget>
#include <QtTest>

#include "console/shell/editor_tabs.h"
#include "console/shell/main_window.h"
#include "console/shell/platform_service.h"
#include "console/shell/process_launcher.h"
#include "console/tests/fakes.h"
#include "console/tests/service_root.h"
#include "console/tests/temp_root.h"

using namespace korva::console::shell;
using korva::console::testing::KillService;
using korva::console::testing::PrepareServiceRoot;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

class PluginWithKorvadTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // The pid keeps this run's status segment apart from others; it is set before the server
        // starts so korvad and its status plugin inherit it.
        qputenv("KORVA_STATUS_SHM",
                QByteArray("/KORVA_CONSOLE_PLUGIN_TEST_") + QByteArray::number(getpid()));
        // The status plugin module is copied into the root beside korvad and korva-sc.
        PrepareServiceRoot(root_, {"Plugins/korva_status.so"});
    }

    // Kills the service whatever state the test left it in.
    void cleanupTestCase() { KillService(root_); }

    void addedPluginIsLoadedAfterTheRestart() {
        PlatformServiceBackend service;
        QtProcessLauncher launcher;
        RecordingUi ui;
        ShellDeps deps;
        deps.serverRoot = root_.Dir();
        deps.service = &service;
        deps.launcher = &launcher;
        deps.ui = &ui;
        deps.scale = 1.0f;
        MainWindow window(deps);
        QVERIFY(window.Start());
        auto label = [&] { return window.findChild<QLabel*>("ServiceStateLabel")->text(); };
        auto button = [&](const char* name) {
            return window.findChild<QAbstractButton*>(QString::fromUtf8(name));
        };

        button("InstallButton")->click();
        // Install and start are awaited with timeouts, as the view follows the real service
        // through its periodic refresh.
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("已经停止"), 5000);
        button("StartButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("正在运行"), 10000);

        const std::string module = root_.Path("Plugins/korva_status.so");
        // The fake UI answers the file picker with the module path and the name prompt with
        // "status".
        ui.pickedFile = module;
        ui.promptAnswers = {std::string("status")};
        button("添加插件")->click();
        QCOMPARE(ui.messages.back().text, std::string("添加插件成功。"));
        QTreeWidget* list = window.Editors().pluginsTab->List();
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("状态监视器"));

        const auto log = [&] { return QString::fromStdString(root_.Read("Logs/error.log")); };
        const QString loaded =
            QStringLiteral("plugin status loaded from ") + QString::fromStdString(module);
        // Adding the plugin restarts the service; the server's error log names the module path
        // once korvad has loaded it.
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(loaded), 10000);
        // After the restart the service must be back to running.
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("正在运行"), 10000);
    }

  private:
    TempRoot root_;
};

QTEST_MAIN(PluginWithKorvadTest)
#include "plugin_korvad_test.moc"
