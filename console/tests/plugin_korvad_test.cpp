// A plugin added in the console reaches the real server: korvad and korva-sc
// at the top of a temporary server root, the service installed and started
// from the service tab, then a module added on the plugin tab, whose restart
// makes korvad load it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>

#include "console/shell/editor_tabs.h"
#include "console/shell/main_window.h"
#include "console/shell/platform_service.h"
#include "console/shell/process_launcher.h"
#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"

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

class PluginWithKorvadTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        namespace fs = std::filesystem;
        qputenv("KORVA_SERVICE_DIR", QByteArray::fromStdString(root_.Path("services")));
        qputenv("KORVA_STATUS_SHM",
                QByteArray("/KORVA_CONSOLE_PLUGIN_TEST_") + QByteArray::number(getpid()));
        root_.Write("Config/Korva.ini", "[Settings]\r\nWriteAccessLog=False\r\n");
        root_.Write("Hosts/default.ini",
                    "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                        std::to_string(FreePort()) +
                        "\r\ndoc_root=WebRoot\r\ndefault_pages=index.html\r\n");
        fs::create_directories(root_.Path("WebRoot"));
        fs::create_directories(root_.Path("Logs"));
        for (const char* program : {"korvad", "korva-sc", "Plugins/korva_status.so"}) {
            fs::copy_file(std::string(KORVA_ROOT_OUT) + "/" + program, root_.Path(program));
        }
    }

    void cleanupTestCase() {
        QProcess::execute(QString::fromStdString(root_.Path("korva-sc")), {"kill", "Korva"});
    }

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
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("已经停止"), 5000);
        button("StartButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("正在运行"), 10000);

        const std::string module = root_.Path("Plugins/korva_status.so");
        ui.pickedFile = module;
        ui.promptAnswers = {std::string("status")};
        button("添加插件")->click();
        QCOMPARE(ui.messages.back().text, std::string("添加插件成功。"));
        QTreeWidget* list = window.Editors().pluginsTab->List();
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("状态监视器"));

        const auto log = [&] { return QString::fromStdString(root_.Read("Logs/error.log")); };
        const QString loaded =
            QStringLiteral("plugin status loaded from ") + QString::fromStdString(module);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(loaded), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("正在运行"), 10000);
    }

  private:
    TempRoot root_;
};

QTEST_MAIN(PluginWithKorvadTest)
#include "plugin_korvad_test.moc"
