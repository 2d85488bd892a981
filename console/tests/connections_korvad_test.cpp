// The connection viewer and the traffic figures against the real server: a
// korvad with korva_status on a temporary root, found through the status
// record it publishes, and real client connections to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QProcess>
#include <QTreeView>
#include <QtTest>
#include <filesystem>

#include "console/shell/connection_viewer.h"
#include "console/shell/main_window.h"
#include "console/shell/traffic_monitor.h"
#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"
#include "platform/shm.h"

using namespace korva::console::shell;
using korva::console::testing::FakeServiceBackend;
using korva::console::testing::RecordingLauncher;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

namespace {

// Asks the kernel for a free loopback port by binding to port 0 and reading back the port it
// assigned. The socket is closed so korvad can bind the same number.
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

// A blocking connect to loopback. It returns -1 when nothing accepts, which initTestCase uses to
// poll for the server.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

class ConnectionsWithKorvadTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        namespace fs = std::filesystem;
        port_ = FreePort();
        // The pid in the shared memory name keeps concurrent runs apart. QProcess passes this
        // environment on to korvad.
        shm_ = "/korva-console-conn-test-" + std::to_string(getpid());
        qputenv("KORVA_STATUS_SHM", QByteArray::fromStdString(shm_));
        root_.Write("Config/Korva.ini",
                    "[Settings]\r\nWriteAccessLog=False\r\n[Plugins]\r\nEnabled=korva_status\r\n"
                    "korva_status=Plugins/korva_status.so\r\n");
        root_.Write("Hosts/default.ini",
                    "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                        std::to_string(port_) +
                        "\r\ndoc_root=WebRoot\r\ndefault_pages=index.html\r\n");
        fs::create_directories(root_.Path("WebRoot"));
        fs::create_directories(root_.Path("Logs"));
        root_.Write("WebRoot/index.html", "hello");
        // korvad loads the plugin from under its own root, so the built module is copied there.
        fs::copy_file(std::string(KORVA_ROOT_OUT) + "/Plugins/korva_status.so",
                      root_.Path("Plugins/korva_status.so"));
        server_.setProgram(QString::fromStdString(std::string(KORVA_ROOT_OUT) + "/korvad"));
        server_.setArguments({"--root", QString::fromStdString(root_.Dir())});
        server_.setProcessChannelMode(QProcess::ForwardedChannels);
        server_.start();
        QVERIFY(server_.waitForStarted());
        int probe = -1;
        // Up to 100 tries, 50 ms apart, gives korvad about five seconds to start listening before
        // the test fails.
        for (int i = 0; i < 100 && (probe = Connect(port_)) < 0; ++i) QTest::qWait(50);
        QVERIFY(probe >= 0);
        close(probe);
    }

    void cleanupTestCase() {
        server_.terminate();
        // korvad gets five seconds to exit cleanly before it is killed; the final wait reaps the
        // process either way.
        if (!server_.waitForFinished(5000)) server_.kill();
        server_.waitForFinished();
        qunsetenv("KORVA_STATUS_SHM");
    }

    void oneListenerAndTwoConnectionsGiveThreeRowsAndCountTwo() {
        RecordingUi ui;
        RecordingLauncher launcher;
        FakeServiceBackend backend;
        backend.state = 4;
        ShellDeps deps;
        deps.serverRoot = root_.Dir();
        deps.service = &backend;
        deps.launcher = &launcher;
        deps.ui = &ui;
        deps.scale = 1.0f;
        deps.exit = [] {};
        // Exit does nothing, so the window cannot end the test run.
        MainWindow window(deps);
        QVERIFY(window.Start());

        // The monitor's one-second timer finds korvad through its record.
        const int pid = static_cast<int>(server_.processId());
        // Waits up to five seconds for the monitor's one-second record read to report korvad's
        // pid.
        QTRY_COMPARE_WITH_TIMEOUT(window.Monitor().State().ServerProcessId.load(), pid, 5000);

        const int a = Connect(port_);
        const int b = Connect(port_);
        QVERIFY(a >= 0 && b >= 0);
        ConnectionViewer& viewer = window.Connections();
        QTreeView* list = viewer.List();
        // Refreshed by hand, not only by the three-second timer.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                viewer.RefreshConnections();
                QTest::qWait(100);
                return list->model()->rowCount() == 3;
            }(),
            10000);
        QCOMPARE(viewer.CountLabel()->text(), QStringLiteral("2"));
        QStringList states;
        for (int r = 0; r < 3; ++r) {
            QCOMPARE(list->model()->index(r, 0).data().toString(), QString::number(pid));
            QCOMPARE(list->model()->index(r, 1).data().toString(), QStringLiteral("IPv4"));
            QCOMPARE(list->model()->index(r, 2).data().toString(), QStringLiteral("127.0.0.1"));
            QCOMPARE(list->model()->index(r, 3).data().toString(), QString::number(port_));
            states << list->model()->index(r, 6).data().toString();
        }
        // Sorted so the comparison does not depend on the order the rows arrive in.
        states.sort();
        QCOMPARE(states, (QStringList{"会话中", "会话中", "监听"}));

        // The traffic a request makes reaches the totals.
        const char request[] = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
        // sizeof includes the terminating NUL, hence the minus one.
        QVERIFY(write(a, request, sizeof request - 1) > 0);
        // Waits up to five seconds for the record's received total to move away from "0B".
        QTRY_VERIFY_WITH_TIMEOUT(window.Monitor().State().downTotal != "0B", 5000);
        close(a);
        close(b);
    }

  private:
    TempRoot root_;
    QProcess server_;
    int port_ = 0;
    std::string shm_;
};

QTEST_MAIN(ConnectionsWithKorvadTest)
#include "connections_korvad_test.moc"
