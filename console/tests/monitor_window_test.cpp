// The status monitor, the connection viewer and the furniture around the
// tabs on the offscreen platform: a real status record in shared memory, the
// real /proc of this process, the menus, tray, links and About window.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>
#include <functional>

#include "console/monitor/status_monitor.h"
#include "console/shell/about_window.h"
#include "console/shell/connection_viewer.h"
#include "console/shell/furniture.h"
#include "console/shell/icons.h"
#include "console/shell/main_window.h"
#include "console/shell/service_control.h"
#include "console/shell/traffic_graph.h"
#include "console/shell/traffic_monitor.h"
#include "console/shell/tune.h"
#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"
#include "platform/shm.h"

using namespace korva::console;
using namespace korva::console::shell;
using korva::console::testing::FakeServiceBackend;
using korva::console::testing::RecordingLauncher;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

namespace {

// Polls every 20 ms for the active modal widget, because the caller's next step opens a dialog
// whose exec blocks until it closes. The timer stops and schedules its own deletion before calling
// act, so act runs once, for the first modal seen.
void WhenModalShows(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

// Records each target in order and reports success, so tests compare the opened list instead of
// launching anything.
class RecordingLinks : public LinkOpener {
  public:
    bool OpenLink(const std::string& target) override {
        opened.push_back(target);
        return true;
    }
    std::vector<std::string> opened;
};

// Builds a started MainWindow over fakes and a temporary root whose config turns the access log
// off; the default state 4 is the running service (the stopped case passes 1).
struct Harness {
    explicit Harness(int state = 4) {
        root.Write("Config/Korva.ini", "[Settings]\r\nWriteAccessLog=False\r\n");
        backend.state = state;
        deps.serverRoot = root.Dir();
        deps.service = &backend;
        deps.launcher = &launcher;
        deps.ui = &ui;
        deps.scale = 1.0f;
        deps.links = &links;
        // Both callbacks capture this and read the fields on each call, so a test can change
        // trayAvailable after construction and the window sees it at its next hide.
        deps.exit = [this] { ++exits; };
        deps.trayAvailable = [this] { return trayAvailable; };
        window = std::make_unique<MainWindow>(deps);
        window->Start();
    }
    QLabel* Label(const char* name) { return window->findChild<QLabel*>(name); }
    template <typename T = QWidget>
    T* Find(const char* name) {
        return window->findChild<T*>(name);
    }
    QColor LinkColour(const char* name) {
        return Label(name)->palette().color(QPalette::WindowText);
    }

    // Members are destroyed in reverse order, so window goes first, before the fakes and root that
    // deps points at.
    TempRoot root;
    RecordingUi ui;
    RecordingLauncher launcher;
    FakeServiceBackend backend;
    RecordingLinks links;
    int exits = 0;
    bool trayAvailable = true;
    ShellDeps deps;
    std::unique_ptr<MainWindow> window;
};

// A status record this test publishes, as korva_status would.
class PublishedRecord {
  public:
    // The name carries this process's pid so parallel runs each get their own segment; the
    // variable must be set before the Harness is built, which is why each test declares the record
    // first.
    PublishedRecord() {
        name_ = "/korva-console-test-" + std::to_string(getpid());
        qputenv("KORVA_STATUS_SHM", QByteArray::fromStdString(name_));
    }
    ~PublishedRecord() { qunsetenv("KORVA_STATUS_SHM"); }
    void Write(const std::string& text) {
        // The segment is created on the first Write only, at 4096 bytes.
        if (!shm_.data()) QVERIFY(shm_.Create(name_, 4096));
        // Zeroing first means a shorter record leaves no tail of an earlier longer one; the text
        // is copied without a terminator and the zeroed rest ends it.
        std::memset(shm_.data(), 0, shm_.size());
        std::memcpy(shm_.data(), text.data(), text.size());
    }
    // After Close the monitor finds no record on its next read.
    void Remove() { shm_.Close(); }

  private:
    std::string name_;
    korva::platform::SharedMemory shm_;
};

// Link colour at rest, and kAzure while a link is held down.
const QColor kBlue(0, 0, 255);
const QColor kAzure(0, 136, 255);

}  // namespace

class MonitorWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void recordFeedsTextsTrayGraphAndMemoryLine() {
        PublishedRecord record;
        Harness h;
        TrafficMonitor& m = h.window->Monitor();
        const std::string pid = std::to_string(getpid());

        // Fields traced from the checks below: 2 connections, 3145728 bytes total up (3 MB), 1536
        // bytes total down (1.5 KB), 1024 B/s up (shown as 1KB/s), 1023 B/s down (stays in bytes,
        // below 1024), then the worker pid.
        record.Write("2|3145728|1536|1024|1023|" + pid);
        m.ReadStatusRecord();
        m.UpdateTrafficLine();
        QCOMPARE(h.Label("TrafficLabel")->text(),
                 QStringLiteral("上行:  1KB/s , 下行:  1023B/s  总计:  3MB / 1.5KB"));
        // The tray tooltip is rebuilt by the service view refresh, not by the traffic line update.
        h.window->Service().RefreshServiceView();
        QCOMPARE(h.window->Tray().toolTip(),
                 QStringLiteral("Korva网站服务器\n上: 1KB/s; 共: 3MB\n下: 1023B/s; 共: 1.5KB"));
        // This process stands in for the server: its own /proc figures.
        m.UpdateMemoryLine();
        // The memory line reads /proc for the pid in the record, which is this test process, so
        // only the prefix up to the memory figure is fixed.
        QVERIFY2(h.window->StatusText(1).startsWith(
                     QString::fromStdString("工作进程: <" + pid + ">  连接数: 2  内存: ")),
                 qPrintable(h.window->StatusText(1)));
        // A fresh process has been up for less than a day, so the uptime text starts at zero days.
        m.UpdateUptime();
        m.UpdateUptimeText();
        QVERIFY2(h.window->StatusText(0).startsWith(QStringLiteral("已运行：0天")),
                 qPrintable(h.window->StatusText(0)));
        const auto& curve = h.window->Graph().Frame().curve;
        QVERIFY(!curve.empty());
        // Screen y grows downward, so a last point above the bottom edge means nonzero traffic was
        // drawn.
        QVERIFY(curve.back().y1 < h.window->Graph().height());

        // The record gone: zeros, and a flat line at the bottom edge.
        record.Remove();
        m.ReadStatusRecord();
        m.UpdateTrafficLine();
        QCOMPARE(h.Label("TrafficLabel")->text(),
                 QStringLiteral("上行:  0B/s , 下行:  0B/s  总计:  0B / 0B"));
        QCOMPARE(m.State().ServerProcessId.load(), 0);
        // A flat line at y equal to the height is the zero-traffic level.
        QCOMPARE(h.window->Graph().Frame().curve.back().y1, h.window->Graph().height());
    }

    void stoppedServiceShowsTheMachineMemory() {
        // State 1 is stopped: the second part shows the machine's total memory and usage instead
        // of a worker process.
        Harness h(/*state=*/1);
        QVERIFY2(h.window->StatusText(1).startsWith(QStringLiteral("总内存: ")),
                 qPrintable(h.window->StatusText(1)));
        QVERIFY(h.window->StatusText(1).contains(QStringLiteral(" MB，使用率: ")));
        h.window->Monitor().UpdateUptimeText();
        QCOMPARE(h.window->StatusText(0), QStringLiteral("已经停止"));
    }

    // The peak starts at 128 KB/s. "0", "-1" and "abc" are each refused with an error box and the
    // dialog stays open; "256" is accepted and closes it, so exactly three messages are recorded.
    void scaleDialogRefusesWhatIsNotAboveZero() {
        Harness h;
        QStringList typed = {"0", "-1", "abc", "256"};
        QString title;
        WhenModalShows([&](QWidget* modal) {
            title = modal->windowTitle();
            auto* edit = modal->findChild<QLineEdit*>("PeakEdit");
            QCOMPARE(edit->text(), QStringLiteral("128"));
            for (const QString& t : typed) {
                edit->setText(t);
                modal->findChild<QPushButton*>("OkButton")->click();
                if (t != QStringLiteral("256")) QVERIFY(modal->isVisible());
            }
        });
        // The double click opens the modal dialog; its exec returns only after the polled callback
        // has clicked OK with 256.
        QTest::mouseDClick(&h.window->Graph(), Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("设置曲线比例"));
        QCOMPARE(h.ui.messages.size(), size_t(3));
        for (const auto& msg : h.ui.messages) {
            QCOMPARE(msg.text, std::string("输入的内容不能小于等于0。"));
            QCOMPARE(msg.caption, std::string("错误"));
            QVERIFY(msg.style.icon == MessageIcon::Error);
        }
        QCOMPARE(h.window->Monitor().State().PeakKBps, 256);
        // The graph model keeps the peak in bytes per second: 256 KB/s times 1024 is 262144.
        QCOMPARE(h.window->Graph().Model().Peak(), 256.0 * 1024);

        // Cancel keeps the peak.
        WhenModalShows([](QWidget* modal) {
            modal->findChild<QLineEdit*>("PeakEdit")->setText("7");
            modal->findChild<QPushButton*>("CancelButton")->click();
        });
        QTest::mouseDClick(&h.window->Graph(), Qt::LeftButton);
        QCOMPARE(h.window->Monitor().State().PeakKBps, 256);
    }

    // Separators are listed as "-" so the order of groups is checked along with the texts.
    void menusHoldTheirItems() {
        Harness h;
        const auto texts = [](QMenu* menu) {
            QStringList t;
            for (QAction* a : menu->actions()) t << (a->isSeparator() ? "-" : a->text());
            return t;
        };
        QCOMPARE(texts(h.window->Furniture().FileMenu()),
                 (QStringList{"显示窗口(&O)...", "查看连接(&V)...", "打开程序目录(&P)...", "-",
                              "启动服务(&S)...", "停止服务(&T)...", "重启/重载服务(&R)...", "-",
                              "关于(&A)...", "退出(&Q)..."}));
        QCOMPARE(texts(h.window->Furniture().HelpMenu()),
                 (QStringList{"软件网站(&W)", "-", "关于(&A)..."}));
        // The tray uses the very same File menu object, so its items are those above.
        QCOMPARE(h.window->Tray().contextMenu(), h.window->Furniture().FileMenu());

        const auto trigger = [&](QMenu* menu, const QString& text) {
            for (QAction* a : menu->actions())
                if (a->text() == text) a->trigger();
        };
        trigger(h.window->Furniture().FileMenu(), "查看连接(&V)...");
        QVERIFY(h.window->Connections().isVisible());
        trigger(h.window->Furniture().FileMenu(), "打开程序目录(&P)...");
        trigger(h.window->Furniture().HelpMenu(), "软件网站(&W)");
        // The program directory item opens the server root and the website item the help page, in
        // that order.
        QCOMPARE(h.links.opened, (std::vector<std::string>{h.root.Dir(), kHelpPage}));
        trigger(h.window->Furniture().FileMenu(), "退出(&Q)...");
        QCOMPARE(h.exits, 1);
    }

    void trayMinimiseAndHideButton() {
        Harness h;
        MainWindow& w = *h.window;
        QVERIFY(w.isVisible());
        // With a tray available, a double click on the icon toggles the window between hidden and
        // shown.
        emit w.Tray().activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!w.isVisible());
        // Moving to the corner first shows that reshowing recentres the window on the primary
        // screen.
        w.move(0, 0);
        emit w.Tray().activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(w.isVisible());
        QVERIFY(!w.isMinimized());
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(w.pos(),
                 QPoint((screen.width() - w.width()) / 2, (screen.height() - w.height()) / 2));

        w.showMinimized();  // the window's own minimise button
        // With a tray the minimise turns into a hide that is delivered later, hence the retrying
        // check.
        QTRY_VERIFY(!w.isVisible());
        emit w.Tray().activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(w.isVisible());

        h.Find<QPushButton>("HideButton")->click();
        QVERIFY(!w.isVisible());
    }

    void withoutATrayTheWindowOnlyMinimises() {
        Harness h;
        // Set after the window exists; the callback is read at each hide.
        h.trayAvailable = false;
        MainWindow& w = *h.window;
        h.Find<QPushButton>("HideButton")->click();
        QVERIFY(w.isMinimized());
        QVERIFY(w.isVisible());
        // Flushing posted events proves no deferred hide follows the minimise.
        QCoreApplication::processEvents();  // the hide that follows a minimise is posted
        QVERIFY(w.isVisible());

        w.showNormal();
        w.showMinimized();  // the window's own minimise button
        QCoreApplication::processEvents();
        QVERIFY(w.isVisible());

        // What the tray offered stays reachable through the window's "文件(&F)" menu.
        for (QAction* a : h.window->Furniture().FileMenu()->actions()) {
            // The show-window item both shows and restores from minimised.
            if (a->text() == QStringLiteral("显示窗口(&O)...")) a->trigger();
        }
        QVERIFY(w.isVisible());
        QVERIFY(!w.isMinimized());

        // A tray that appears later takes the window again, and shows its icon.
        h.trayAvailable = true;
        // The next hide reads the tray as available, so the window hides fully and the icon is
        // shown.
        h.Find<QPushButton>("HideButton")->click();
        QVERIFY(!w.isVisible());
        QVERIFY(w.Tray().isVisible());
    }

    void linksTurnAzureWhilePressedAndOpenOnRelease() {
        Harness h;
        QLabel* home = h.Label("HomeLink");
        QCOMPARE(h.LinkColour("HomeLink"), kBlue);
        QCOMPARE(h.LinkColour("OpenDirLink"), kBlue);

        // The press alone turns the link azure; nothing opens until release.
        QTest::mousePress(home, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(h.LinkColour("HomeLink"), kAzure);
        // Releasing outside the label restores blue and opens nothing.
        QTest::mouseRelease(home, Qt::LeftButton, {}, QPoint(-40, 200));  // outside the link
        QCOMPARE(h.LinkColour("HomeLink"), kBlue);
        QVERIFY(h.links.opened.empty());

        QTest::mouseClick(home, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseClick(h.Label("HelpLink"), Qt::LeftButton, {}, QPoint(5, 5));
        // A double click on the title opens the server root, after the two links.
        QTest::mouseDClick(h.Label("TitleLabel"), Qt::LeftButton, {}, QPoint(100, 5));
        QCOMPARE(h.links.opened, (std::vector<std::string>{kHomePage, kHelpPage, h.root.Dir()}));
        QCOMPARE(h.LinkColour("HomeLink"), kBlue);
    }

    void defaultButtonFollowsFocusAndButtonsHaveIcons() {
        Harness h;
        // Default-button changes follow focus, which is delivered only once the window is active,
        // hence the retrying checks.
        h.window->activateWindow();
        auto* refresh = h.Find<QPushButton>("RefreshButton");
        auto* hide = h.Find<QPushButton>("HideButton");
        auto* view = h.Find<QPushButton>("ViewConnectionsButton");
        refresh->setFocus();
        QTRY_VERIFY(refresh->isDefault());
        QVERIFY(!hide->isDefault());
        view->setFocus();
        QTRY_VERIFY(view->isDefault());
        QVERIFY(!refresh->isDefault());
        for (const char* name : {"RefreshButton", "HideButton"}) {
            QVERIFY2(!h.Find<QPushButton>(name)->icon().isNull(), name);
        }
        // This button is looked up by its object name, the Chinese word.
        QVERIFY(!h.window->findChild<QPushButton*>(QStringLiteral("应用"))->icon().isNull());
    }

    void onlyCheckBoxesBecomeTransparent() {
        QWidget parent;
        auto* box = new QCheckBox("x", &parent);
        auto* pushLike = new QPushButton("y", &parent);
        pushLike->setCheckable(true);
        auto* label = new QLabel("z", &parent);
        const QFont pushFont = pushLike->font();
        // Only a real QCheckBox is changed and reported true: background fill off, 12-pixel font,
        // black text. A checkable push button, a label and null are refused and left alone.
        QVERIFY(MakeTransparentCheckBox(box));
        QVERIFY(!box->autoFillBackground());
        QCOMPARE(box->font().pixelSize(), 12);
        QCOMPARE(box->palette().color(QPalette::WindowText), QColor(Qt::black));
        QVERIFY(!MakeTransparentCheckBox(pushLike));
        QCOMPARE(pushLike->font(), pushFont);
        QVERIFY(!MakeTransparentCheckBox(label));
        QVERIFY(!MakeTransparentCheckBox(nullptr));

        Harness h;
        // The window applies the same treatment to its settings check boxes.
        for (const char* name : {"WriteAccessLog", "EnableGZIP", "DirectoryListing"})
            QCOMPARE(h.Find<QCheckBox>(name)->font().pixelSize(), 12);
    }

    void iconsAreSharpAtEveryScale() {
        const QList<QPair<const char*, QIcon>> icons = {{"program", ProgramIcon()},
                                                        {"running", RunningIcon()},
                                                        {"stopped", NotRunningIcon()},
                                                        {"apply", ButtonIcon("apply")},
                                                        {"refresh", ButtonIcon("refresh")},
                                                        {"close", ButtonIcon("close")},
                                                        {"add", ButtonIcon("add")},
                                                        {"edit", ButtonIcon("edit")},
                                                        {"delete", ButtonIcon("delete")},
                                                        {"site", SiteIcon()},
                                                        {"ssl site", SslSiteIcon()},
                                                        {"certificate", CertificateIcon()},
                                                        {"plugin", PluginIcon()}};
        for (const auto& [name, icon] : icons) {
            // Each icon must give an exact square pixmap at each size and be more than one eighth
            // nearly opaque (alpha over 200), e.g. more than 32 of the 256 pixels at 16.
            for (int side : {16, 24, 32, 48}) {
                const QImage image = icon.pixmap(side, side).toImage();
                QVERIFY2(image.width() == side && image.height() == side,
                         qPrintable(QString("%1 at %2").arg(name).arg(side)));
                int opaque = 0;
                for (int y = 0; y < side; ++y)
                    for (int x = 0; x < side; ++x) opaque += qAlpha(image.pixel(x, y)) > 200;
                QVERIFY2(opaque > side * side / 8,
                         qPrintable(QString("%1 at %2").arg(name).arg(side)));
            }
        }
    }

    void clearedCheckBoxKeepsAVisibleFrame() {
        Harness h;
        auto* box = h.Find<QCheckBox>("DirectoryListing");
        box->setChecked(false);
        QWidget* tab = box->parentWidget();
        // The grab covers the box's area of the tab, so image coordinates equal the box's own,
        // where the indicator rectangle is given.
        const QImage image = tab->grab(box->geometry()).toImage();
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        const QRgb background = tab->palette().color(QPalette::Window).rgb();
        int framePixels = 0;
        for (int y = indicator.top(); y <= indicator.bottom(); ++y)
            for (int x = indicator.left(); x <= indicator.right(); ++x)
                if (qGray(image.pixel(x, y)) + 40 < qGray(background)) ++framePixels;
        QVERIFY2(framePixels >= indicator.width(), qPrintable(QString::number(framePixels)));
    }

    void statusPartsShowTheirWholeText_data() {
        QTest::addColumn<float>("scale");
        QTest::addColumn<int>("state");
        // Scale and service state together choose which texts and widths the status parts get.
        QTest::newRow("100% stopped") << 1.0f << 1;
        QTest::newRow("150% stopped") << 1.5f << 1;
        QTest::newRow("150% running") << 1.5f << 4;
    }

    void statusPartsShowTheirWholeText() {
        QFETCH(float, scale);
        QFETCH(int, state);
        TempRoot root;
        root.Write("Config/Korva.ini", "[Settings]\r\n");
        RecordingUi ui;
        RecordingLauncher launcher;
        FakeServiceBackend backend;
        backend.state = state;
        ShellDeps deps;
        deps.serverRoot = root.Dir();
        deps.service = &backend;
        deps.launcher = &launcher;
        deps.ui = &ui;
        deps.scale = scale;
        // Without a tray, so the window stays as laid out.
        deps.trayAvailable = [] { return false; };
        MainWindow w(deps);
        QVERIFY(w.Start());
        auto* part0 = w.findChild<QLabel*>("StatusPart0");
        auto* part1 = w.findChild<QLabel*>("StatusPart1");
        // The longest texts the parts hold: the uptime and the machine's memory line.
        part0->setText(QStringLiteral("已运行：9999天23时59分59秒"));
        part1->setText(QStringLiteral("总内存: 131071.99 MB/131072 MB，使用率: 100%"));
        // Posted layout requests are delivered and the status bar layout is run now, so the widths
        // are final before they are measured.
        QCoreApplication::sendPostedEvents();
        w.findChild<QStatusBar*>("StatusBar")->layout()->activate();
        const QRect inside = w.rect();
        for (QLabel* part : {part0, part1}) {
            QVERIFY2(part->width() >= part->fontMetrics().horizontalAdvance(part->text()),
                     qPrintable(part->text() +
                                QString(" %1 < %2, other %3")
                                    .arg(part->width())
                                    .arg(part->fontMetrics().horizontalAdvance(part->text()))
                                    .arg(part0->width())));
            // Each part must also lie wholly inside the window, not pushed past its right edge.
            const QRect at(part->mapTo(&w, QPoint()), part->size());
            QVERIFY2(inside.contains(at), qPrintable(part->text()));
        }
    }

    void aboutPlaysAndStopsTheTune() {
        Harness h;
        bool playedOnFirst = false, stoppedOnSecond = false;
        QString title, heading, version;
        TunePlayer* tune = nullptr;
        WhenModalShows([&](QWidget* modal) {
            auto* about = qobject_cast<AboutWindow*>(modal);
            QVERIFY(about);
            title = about->windowTitle();
            heading = about->findChild<QLabel*>("AboutHeading")->text();
            version = about->findChild<QLabel*>("AboutVersion")->text();
            tune = &about->Tune();
            auto* picture = about->findChild<QToolButton*>("AboutPicture");
            // Clicks on the picture toggle the tune: play, stop, play again; closing the window
            // then stops it.
            picture->click();
            playedOnFirst = tune->Playing();
            picture->click();
            stoppedOnSecond = !tune->Playing();
            picture->click();
            QVERIFY(tune->Playing());
            about->findChild<QPushButton*>("AboutClose")->click();
            QVERIFY(!tune->Playing());
        });
        for (QAction* a : h.window->Furniture().HelpMenu()->actions())
            if (a->text() == QStringLiteral("关于(&A)...")) a->trigger();
        QCOMPARE(title, QStringLiteral("关于 Korva网站服务器"));
        QCOMPARE(heading, QStringLiteral("Korva Web Server 服务管理器"));
        QCOMPARE(version, QStringLiteral("主程序版本：V0.5.1"));
        QVERIFY(playedOnFirst);
        QVERIFY(stoppedOnSecond);
        // Once closed, the furniture holds no About window.
        QVERIFY(h.window->Furniture().About() == nullptr);
    }

    void tuneIsAShortUnclippedSound() {
        const std::vector<std::int16_t> tune = MakeTune(kTuneSampleRate);
        // Between one and four seconds of samples at kTuneSampleRate.
        QVERIFY(tune.size() > size_t(kTuneSampleRate));      // over a second
        QVERIFY(tune.size() < size_t(kTuneSampleRate * 4));  // and short
        int peak = 0;
        for (std::int16_t s : tune) peak = std::max(peak, std::abs(int(s)));
        // Loud, yet below the 16-bit maximum, so no sample is clipped.
        QVERIFY(peak > 10000);
        QVERIFY(peak < 32767);
        // Both ends lie near zero, so the sound starts and ends near silence.
        QVERIFY(std::abs(int(tune.front())) < 100);
        QVERIFY(std::abs(int(tune.back())) < 300);
    }

    // A refresh that keeps the row count keeps the selection and the scroll;
    // closing the window only hides it.
    void viewerKeepsSelectionAndScrollAndHidesOnClose() {
        QWidget owner;
        std::atomic<int> round{0};
        // The lister returns 200 rows each time; round shifts every port by one between refreshes,
        // so the contents change while the row count stays the same.
        ConnectionViewer viewer([] { return 77; }, 1.0f, &owner,
                                [&](int) {
                                    std::vector<korva::platform::TcpEntry> rows(200);
                                    for (std::size_t i = 0; i < rows.size(); ++i) {
                                        rows[i].localPort =
                                            static_cast<std::uint16_t>(1000 + i + round);
                                        // Only row 0 has state 2; the count label below reads 199,
                                        // one fewer than the 200 rows, while the list keeps entry
                                        // 150 at row 150.
                                        rows[i].state = i == 0 ? 2 : 5;
                                    }
                                    return rows;
                                });
        // The first listing is applied asynchronously after construction, so its completion is
        // awaited.
        QTRY_COMPARE(viewer.Applied(), 1);
        QCOMPARE(viewer.CountLabel()->text(), QStringLiteral("199"));
        viewer.show();
        QTreeView* list = viewer.List();
        list->selectionModel()->setCurrentIndex(
            list->model()->index(150, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        list->verticalScrollBar()->setValue(120);
        round = 1;
        viewer.RefreshConnections();
        QTRY_COMPARE(viewer.Applied(), 2);
        // Row 150 in round 1 holds port 1000 + 150 + 1 = 1151, showing the new data arrived while
        // the selection and scroll value stayed.
        QCOMPARE(list->model()->index(150, 3).data().toString(), QStringLiteral("1151"));
        QCOMPARE(list->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(list->selectionModel()->selectedRows().at(0).row(), 150);
        QCOMPARE(list->verticalScrollBar()->value(), 120);
        QCOMPARE(list->model()->headerData(6, Qt::Horizontal).toString(), QStringLiteral("状态"));

        viewer.close();
        QVERIFY(!viewer.isVisible());
        QCOMPARE(viewer.objectName(), QStringLiteral("OSKEL_KORVA_CONN_VIEW"));
        // Closing hid the viewer only; its refresh timer keeps running.
        QVERIFY(viewer.RefreshTimer().isActive());
    }
};

QTEST_MAIN(MonitorWindowTest)
#include "monitor_window_test.moc"
