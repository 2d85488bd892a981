// The service tab against the real server: korvad and korva-sc copied to the
// top of a temporary server root, service records in a temporary directory,
// the buttons clicked, and the view followed by its own one-second refresh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>
#include <QtTest>
#include <filesystem>

#include "console/shell/main_window.h"
#include "console/shell/platform_service.h"
#include "console/shell/process_launcher.h"
#include "console/shell/service_control.h"
#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"
#include "platform/service.h"

using namespace korva::console::shell;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

namespace {

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

class ServiceWithKorvadTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        namespace fs = std::filesystem;
        qputenv("KORVA_SERVICE_DIR", QByteArray::fromStdString(root_.Path("services")));
        root_.Write("Config/Korva.ini", "[Settings]\r\nWriteAccessLog=False\r\n");
        root_.Write("Hosts/default.ini",
                    "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                        std::to_string(FreePort()) +
                        "\r\ndoc_root=WebRoot\r\ndefault_pages=index.html\r\n");
        fs::create_directories(root_.Path("WebRoot"));
        for (const char* program : {"korvad", "korva-sc"}) {
            fs::copy_file(std::string(KORVA_ROOT_OUT) + "/" + program, root_.Path(program));
        }
    }

    void cleanupTestCase() {
        QProcess::execute(QString::fromStdString(root_.Path("korva-sc")), {"kill", "Korva"});
    }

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

        QCOMPARE(label(), QStringLiteral("找不到服务"));
        QCOMPARE(window.StatusText(0), QStringLiteral("找不到服务"));

        button("InstallButton")->click();
        QCOMPARE(ui.messages.back().text, std::string("服务安装指令已经成功发送。"));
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
        QTest::qWait(1500);
        QCOMPARE(label(), QStringLiteral("正在运行"));

        button("StopButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("已经停止"), 10000);

        button("RemoveButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("找不到服务"), 5000);
        QVERIFY(button("InstallButton")->isEnabled());
    }

  private:
    TempRoot root_;
};

QTEST_MAIN(ServiceWithKorvadTest)
#include "service_korvad_test.moc"
