// The service tab against the real server: korvad and korva-sc copied to the
// top of a temporary server root, service records in a temporary directory,
// the buttons clicked, and the view followed by its own one-second refresh.
#include <QAbstractButton>
#include <QLabel>
#include <QtTest>

#include "console/shell/main_window.h"
#include "console/shell/platform_service.h"
#include "console/shell/process_launcher.h"
#include "console/shell/service_control.h"
#include "console/tests/fakes.h"
#include "console/tests/service_root.h"
#include "console/tests/temp_root.h"
#include "platform/service.h"

using namespace korva::console::shell;
using korva::console::testing::KillService;
using korva::console::testing::PrepareServiceRoot;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

class ServiceWithKorvadTest : public QObject {
    Q_OBJECT

  private slots:
    // Points the service records at a directory inside the root and copies korvad and korva-sc
    // there.
    void initTestCase() { PrepareServiceRoot(root_); }

    void cleanupTestCase() { KillService(root_); }

    void buttonsDriveTheRealService() {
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
        auto button = [&](const char* name) { return window.findChild<QAbstractButton*>(name); };

        // No service is installed in the fresh record directory, so both the label and status part
        // 0 show not-found.
        QCOMPARE(label(), QStringLiteral("找不到服务"));
        QCOMPARE(window.StatusText(0), QStringLiteral("找不到服务"));

        button("InstallButton")->click();
        QCOMPARE(ui.messages.back().text, std::string("服务安装指令已经成功发送。"));
        // The label follows the service through the window's own one-second refresh, hence the
        // timeouts.
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("已经停止"), 5000);
        QVERIFY(button("StartButton")->isEnabled());

        button("StartButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("正在运行"), 10000);
        QVERIFY(button("StopButton")->isEnabled());
        QVERIFY(button("ServiceIcon")->isEnabled());

        // A restart leaves one fresh server running, not one killed by its own stop.
        const pid_t before = korva::platform::service::ProcessId("Korva");
        window.MenuRestartAction().trigger();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("正在运行"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(korva::platform::service::ProcessId("Korva") != before, 5000);
        // Waiting past more than one refresh confirms the new server stays running and was not
        // taken down by the old one's stop.
        QTest::qWait(1500);
        QCOMPARE(label(), QStringLiteral("正在运行"));

        button("StopButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("已经停止"), 10000);

        // Removal returns the view to not-found, with install offered again.
        button("RemoveButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("找不到服务"), 5000);
        QVERIFY(button("InstallButton")->isEnabled());
    }

  private:
    TempRoot root_;
};

QTEST_MAIN(ServiceWithKorvadTest)
#include "service_korvad_test.moc"
