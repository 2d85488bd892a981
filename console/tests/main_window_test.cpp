// The main window on the offscreen platform: start-up, restricted mode, the
// service view against a scripted service, the service commands it launches,
// the global settings tab, and the Qt dialogs behind the console's interfaces.
#include "console/shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <functional>

#include "console/shell/furniture.h"
#include "console/shell/global_settings_tab.h"
#include "console/shell/os_error.h"
#include "console/shell/process_launcher.h"
#include "console/shell/qt_console_ui.h"
#include "console/shell/service_control.h"
#include "console/shell/service_view.h"
#include "console/shell/text.h"
#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"

using namespace korva::console;
using namespace korva::console::shell;
using korva::console::testing::EventLog;
using korva::console::testing::FakeServiceBackend;
using korva::console::testing::RecordingLauncher;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

namespace {

// Settings file for the harness, with CRLF line endings and booleans in mixed case (False, True,
// TRUE); the settings-tab test reads these values back and then rewrites two of them.
constexpr const char* kKorvaIni =
    "[Settings]\r\nMaxConn=25000\r\nLimitBodySize=4096\r\nWriteAccessLog=False\r\n"
    "EnableGZIP=True\r\nDirectoryListing=TRUE\r\nServerAdmin=ops@example.org\r\n"
    "[Plugins]\r\nBufferSize=32\r\n";

// Answers the next modal dialog with `act` once it shows, from inside its event loop.
void WhenModalShows(std::function<void(QWidget*)> act) {
    // The timer has no parent and lives on the heap because the caller then blocks inside the
    // dialog's own event loop; a 20 ms poll from that loop is what lets act run before exec
    // returns.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // The timer stops and schedules its own deletion before act runs, so a dialog that act
        // opens next is not answered by this same timer.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

// Builds the dependencies of a MainWindow on fakes over a temporary server root; the window is
// created only in Start, so a test can still change deps (scale, ui) after construction.
struct Harness {
    // The defaults give a config file, granted rights and state 1, which the data rows below call
    // stopped.
    explicit Harness(bool withConfig = true, bool rights = true, int state = 1) {
        if (withConfig) root.Write("Config/Korva.ini", kKorvaIni);
        backend.rights = rights;
        backend.state = state;
        deps.serverRoot = root.Dir();
        deps.service = &backend;
        deps.launcher = &launcher;
        // deps holds raw pointers to members declared above; window is declared last, so it is
        // destroyed before the fakes it points to.
        deps.ui = &ui;
        deps.scale = 1.0f;
    }

    QLabel* Label(const char* name) { return window->findChild<QLabel*>(name); }
    QAbstractButton* Button(const char* name) { return window->findChild<QAbstractButton*>(name); }
    QString StateLabel() { return Label("ServiceStateLabel")->text(); }
    bool Start() {
        window = std::make_unique<MainWindow>(deps);
        return window->Start();
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui{&log};
    RecordingLauncher launcher{&log};
    FakeServiceBackend backend;
    ShellDeps deps;
    std::unique_ptr<MainWindow> window;
};

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // Start fails before any state query, and exactly one error box appears whose text is the OS
    // message for ENOENT, then CRLF, then the full config path; the window stays hidden.
    void missingConfigShowsTheOsErrorAndEnds() {
        Harness h(/*withConfig=*/false);
        QVERIFY(!h.Start());
        QCOMPARE(h.ui.messages.size(), size_t(1));
        QCOMPARE(h.ui.messages[0].caption, std::string("Korva网站服务器 - OS Error : "));
        QCOMPARE(h.ui.messages[0].text,
                 SystemErrorText(ENOENT) + "\r\n" + h.root.Path("Config/Korva.ini"));
        QVERIFY(h.ui.messages[0].style.icon == MessageIcon::Error);
        QVERIFY(!h.window->isVisible());
        QCOMPARE(h.backend.queries, 0);
    }

    // With ui null the test expects a real QMessageBox, answered from inside its own event loop;
    // its text is compared after DisplayText, because the Qt box shows the converted form.
    void missingConfigErrorIsARealMessageBox() {
        Harness h(/*withConfig=*/false);
        h.deps.ui = nullptr;
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        WhenModalShows([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->accept();
        });
        QVERIFY(!h.Start());
        QCOMPARE(caption, QStringLiteral("Korva网站服务器 - OS Error : "));
        QCOMPARE(text,
                 DisplayText(SystemErrorText(ENOENT) + "\r\n" + h.root.Path("Config/Korva.ini")));
        QCOMPARE(icon, QMessageBox::Critical);
    }

    void directoryInPlaceOfConfigIsReported() {
        Harness h(/*withConfig=*/false);
        // A directory at the config path gives EISDIR rather than ENOENT, so the window reports
        // the actual error from reading the file.
        std::filesystem::create_directory(h.root.Path("Config/Korva.ini"));
        QVERIFY(!h.Start());
        QCOMPARE(h.ui.messages.at(0).text,
                 SystemErrorText(EISDIR) + "\r\n" + h.root.Path("Config/Korva.ini"));
    }

    void startUpLaysOutTheScaledWindow() {
        Harness h;
        // The scale is set before Start, and the sizes and tab geometry below are pinned for this
        // scale.
        h.deps.scale = 1.5f;
        QVERIFY(h.Start());
        MainWindow& w = *h.window;
        QCOMPARE(w.objectName(), QStringLiteral("KORVA_GUI_MAIN"));
        QCOMPARE(w.size(), QSize(712, 558));
        QCOMPARE(w.Tabs().geometry(), QRect(6, 99, 702, 360));
        QCOMPARE(w.windowTitle(), QStringLiteral("Korva Web Server 标准版"));
        QStringList tabs;
        for (int i = 0; i < w.Tabs().count(); ++i) tabs << w.Tabs().tabText(i);
        QCOMPARE(tabs, (QStringList{"服务控制", "全局设置", "站点列表", "SSL 证书", "映射管理",
                                    "插件管理", "更多"}));
        QCOMPARE(h.Label("VersionLabel")->text(), QStringLiteral("当前版本：V0.5.1"));
        QCOMPARE(h.Label("ProductLabel")->text(), QStringLiteral("Korva Web Server 服务控制。"));
        QCOMPARE(h.Label("GlobalSettingsHeading")->text(),
                 QStringLiteral("Korva Web Server 全局设置。"));
        QVERIFY(w.isVisible());
        QVERIFY(h.ui.messages.empty());
        QCOMPARE(w.ConfigPath(), h.root.Path("Config/Korva.ini"));
        // When the service is not running, the tray tooltip holds the instance name rather than
        // traffic figures.
        QCOMPARE(w.Tray().toolTip(), QStringLiteral("Korva网站服务器\n实例名称：Korva"));
    }

    void restrictedModeDisablesTheServiceControls() {
        Harness h(/*withConfig=*/true, /*rights=*/false, /*state=*/4);
        // While the box is open the window is already restricted: no tick of
        // the state timer may show the service or enable a button first.
        QString labelDuringBox;
        bool installEnabledDuringBox = true, timerDuringBox = true;
        // The callback records only on its first run, so the later restart warning box cannot
        // overwrite what was seen during start-up.
        h.ui.onMessage = [&] {
            if (!labelDuringBox.isEmpty()) return;
            labelDuringBox = h.StateLabel();
            installEnabledDuringBox = h.Button("InstallButton")->isEnabled();
            timerDuringBox = h.window->Service().StateTimer().isActive();
        };
        QVERIFY(h.Start());
        QCOMPARE(labelDuringBox, QStringLiteral("没有权限"));
        QVERIFY(!installEnabledDuringBox);
        QVERIFY(!timerDuringBox);
        QCOMPARE(h.ui.messages.size(), size_t(1));
        QCOMPARE(h.ui.messages[0].caption, std::string("Korva网站服务器 - Error"));
        QCOMPARE(h.ui.messages[0].text,
                 std::string("用户账户控制权限申请失败，请在 UAC 对话框中允许本程序。\r\n"
                             "现在将在受限模式下运行，你只能编辑服务器设置和修改虚拟主机配置。"));
        for (const char* name :
             {"RefreshButton", "StartButton", "StopButton", "InstallButton", "RemoveButton"}) {
            QVERIFY2(!h.Button(name)->isEnabled(), name);
        }
        QVERIFY(!h.window->MenuStartAction().isEnabled());
        QVERIFY(!h.window->MenuStopAction().isEnabled());
        QCOMPARE(h.StateLabel(), QStringLiteral("没有权限"));
        QCOMPARE(h.window->StatusText(0), QStringLiteral("没有权限"));
        QVERIFY(!h.window->Service().StateTimer().isActive());
        // Zero queries means restricted mode never asks the backend for state, not even once
        // during start-up.
        QCOMPARE(h.backend.queries, 0);
        // The settings still load, and a restart is refused.
        QCOMPARE(h.window->findChild<QLineEdit*>("MaxConn")->text(), QStringLiteral("25000"));
        // Restarting from the menu is refused with a warning box and launches nothing.
        h.window->MenuRestartAction().trigger();
        QCOMPARE(h.ui.messages.back().caption, std::string("权限警告"));
        QVERIFY(h.launcher.launches.empty());
    }

    // Each row lists states that are applied in turn, with a refresh after each. A pending state
    // (2 after 1, 3 after 4) keeps the previous label and status. As the rows show, the icon goes
    // off and the tray drops back to the instance tooltip as soon as the state leaves 4.
    void serviceViewFollowsTheState_data() {
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QList<bool>>("enabled");  // icon, start, stop, install, remove
        QTest::addColumn<bool>("trayRunning");
        QTest::newRow("not found")
            << QList<int>{0} << "找不到服务"
            << "找不到服务" << QList<bool>{false, false, false, true, false} << false;
        QTest::newRow("stopped") << QList<int>{1} << "已经停止"
                                 << "已经停止" << QList<bool>{false, true, false, false, true}
                                 << false;
        // While the service runs, the status text is empty, not the label.
        QTest::newRow("running") << QList<int>{4} << "正在运行"
                                 << "" << QList<bool>{true, false, true, false, false} << true;
        QTest::newRow("stopped, then start pending")
            << QList<int>{1, 2} << "已经停止"
            << "已经停止" << QList<bool>{false, true, false, false, true} << false;
        QTest::newRow("running, then stop pending")
            << QList<int>{4, 3} << "正在运行"
            << "" << QList<bool>{false, false, true, false, false} << false;
        QTest::newRow("running, then gone")
            << QList<int>{4, 0} << "找不到服务"
            << "找不到服务" << QList<bool>{false, false, false, true, false} << false;
    }

    void serviceViewFollowsTheState() {
        QFETCH(QList<int>, states);
        QFETCH(QString, label);
        QFETCH(QString, status);
        QFETCH(QList<bool>, enabled);
        QFETCH(bool, trayRunning);
        // The window starts in the first state, and the loop then applies every state again, the
        // first one included, so the final view follows the whole sequence.
        Harness h(true, true, states.front());
        QVERIFY(h.Start());
        for (int state : states) {
            h.backend.state = state;
            h.window->Service().RefreshServiceView();
        }
        QCOMPARE(h.StateLabel(), label);
        QCOMPARE(h.window->StatusText(0), status);
        const char* names[] = {"ServiceIcon", "StartButton", "StopButton", "InstallButton",
                               "RemoveButton"};
        for (int i = 0; i < 5; ++i)
            QVERIFY2(h.Button(names[i])->isEnabled() == enabled[i], names[i]);
        QCOMPARE(h.window->MenuStartAction().isEnabled(), enabled[1]);
        QCOMPARE(h.window->MenuStopAction().isEnabled(), enabled[2]);
        // A running service switches the tray tooltip to upload and download counters, which read
        // zero here.
        const QString tip =
            trayRunning ? QStringLiteral("Korva网站服务器\n上: 0B/s; 共: 0B\n下: 0B/s; 共: 0B")
                        : QStringLiteral("Korva网站服务器\n实例名称：Korva");
        QCOMPARE(h.window->Tray().toolTip(), tip);
    }

    void timerRefreshesEverySecondAndProgressTextStaysWhilePending() {
        Harness h(true, true, 1);
        QVERIFY(h.Start());
        QCOMPARE(h.StateLabel(), QStringLiteral("已经停止"));
        QCOMPARE(h.window->Service().StateTimer().interval(), 1000);
        QVERIFY(h.window->Service().StateTimer().isActive());

        // The backend already reports 2 when Start is clicked, so the click shows the progress
        // label. The next timer tick must leave that label while the state stays pending, and only
        // state 4 replaces it.
        h.backend.state = 2;
        h.Button("StartButton")->click();
        QCOMPARE(h.StateLabel(), QStringLiteral("正在启动..."));
        const int before = h.backend.queries;
        // This waits up to 3 s for at least one timer poll beyond the count taken before, which
        // proves the label survived a real tick.
        QTRY_VERIFY_WITH_TIMEOUT(h.backend.queries > before, 3000);
        QCOMPARE(h.StateLabel(), QStringLiteral("正在启动..."));
        h.backend.state = 4;
        QTRY_COMPARE_WITH_TIMEOUT(h.StateLabel(), QStringLiteral("正在运行"), 3000);

        // A manual refresh in the running state keeps the same label.
        h.Button("RefreshButton")->click();
        QCOMPARE(h.StateLabel(), QStringLiteral("正在运行"));
    }

    void startAndStopLaunchKorvaScWithoutWaiting() {
        Harness h(true, true, 4);
        QVERIFY(h.Start());
        const std::string sc = h.root.Path("korva-sc");
        // Stop launches the service tool from the server root twice, stop and then kill, without
        // waiting for the state. The timer keeps running so that the view can catch up on a later
        // tick.
        h.Button("StopButton")->click();
        QCOMPARE(h.StateLabel(), QStringLiteral("正在停止..."));
        QVERIFY(!h.Button("StartButton")->isEnabled());
        QVERIFY(!h.Button("StopButton")->isEnabled());
        QVERIFY(!h.window->MenuStopAction().isEnabled());
        QVERIFY(h.window->Service().StateTimer().isActive());
        QCOMPARE(h.launcher.launches,
                 (std::vector<std::string>{sc + " stop Korva", sc + " kill Korva"}));

        h.launcher.launches.clear();
        h.backend.state = 1;
        h.window->Service().RefreshServiceView();
        // Once the backend reports stopped and the view refreshes, the menu Start sends stop and
        // kill before start, so one start makes three launches.
        h.window->MenuStartAction().trigger();
        QCOMPARE(h.launcher.launches,
                 (std::vector<std::string>{sc + " stop Korva", sc + " kill Korva",
                                           sc + " start Korva"}));
        QCOMPARE(h.StateLabel(), QStringLiteral("正在启动..."));
    }

    void installAndRemoveSendKorvadAndConfirm() {
        Harness h(true, true, 0);
        QVERIFY(h.Start());
        const std::string korvad = h.root.Path("korvad");
        // In state 0, Install sends the root's program with /install and confirms in a box. Until
        // the next refresh the label shows installing, and both Install and Remove stay enabled.
        h.Button("InstallButton")->click();
        QCOMPARE(h.launcher.launches, std::vector<std::string>{korvad + " /install"});
        QCOMPARE(h.ui.messages.back().text, std::string("服务安装指令已经成功发送。"));
        QCOMPARE(h.ui.messages.back().caption, std::string("Korva网站服务器"));
        QCOMPARE(h.StateLabel(), QStringLiteral("正在安装..."));
        QVERIFY(h.Button("InstallButton")->isEnabled());
        QVERIFY(h.Button("RemoveButton")->isEnabled());
        QVERIFY(h.window->Service().StateTimer().isActive());

        h.Button("RemoveButton")->click();
        QCOMPARE(h.launcher.launches.back(), korvad + " /remove");
        QCOMPARE(h.ui.messages.back().text, std::string("服务卸载指令已经成功发送。"));

        // korvad missing: the command was not sent, and the box says so.
        h.launcher.result = false;
        h.Button("InstallButton")->click();
        QCOMPARE(h.ui.messages.back().text, "服务安装指令发送失败：无法启动 " + korvad + "。");
        QVERIFY(h.ui.messages.back().style.icon == MessageIcon::Error);
        // A failed send still leaves the state timer running.
        QVERIFY(h.window->Service().StateTimer().isActive());
        h.launcher.result = true;
        // A refresh with the state still at 0 restores not-found and disables Remove again.
        h.window->Service().RefreshServiceView();
        QCOMPARE(h.StateLabel(), QStringLiteral("找不到服务"));
        QVERIFY(!h.Button("RemoveButton")->isEnabled());
    }

    void globalSettingsLoadAndApplyThroughTheTab() {
        Harness h(true, true, 1);
        QVERIFY(h.Start());
        auto edit = [&](const char* name) { return h.window->findChild<QLineEdit*>(name); };
        auto check = [&](const char* name) { return h.window->findChild<QCheckBox*>(name); };
        // LimitBodySize from the file shows in the LimitPOST field, and BufferSize from [Plugins]
        // shows in PluginBufferSize.
        QCOMPARE(edit("MaxConn")->text(), QStringLiteral("25000"));
        QCOMPARE(edit("LimitPOST")->text(), QStringLiteral("4096"));
        QCOMPARE(edit("PluginBufferSize")->text(), QStringLiteral("32"));
        QCOMPARE(edit("ServerAdmin")->text(), QStringLiteral("ops@example.org"));
        QVERIFY(!check("WriteAccessLog")->isChecked());
        QVERIFY(check("EnableGZIP")->isChecked());
        QVERIFY(check("DirectoryListing")->isChecked());

        // 30001 is over the cap. Apply clamps the field to 30000, warns first, and only then saves
        // and confirms, as the two texts in order show.
        edit("MaxConn")->setText("30001");
        check("EnableGZIP")->setChecked(false);
        h.launcher.launches.clear();
        h.window->findChild<QPushButton*>("应用")->click();
        QCOMPARE(edit("MaxConn")->text(), QStringLiteral("30000"));
        QCOMPARE(h.ui.Texts(), (std::vector<std::string>{"最大连接数不应该超过 30000。",
                                                         "最新设置已保存生效。"}));
        // The saved file keeps CRLF endings and writes booleans as False or True.
        const std::string ini = h.root.Read("Config/Korva.ini");
        QVERIFY(ini.find("MaxConn=30000\r\n") != std::string::npos);
        QVERIFY(ini.find("EnableGZIP=False\r\n") != std::string::npos);
        // The restart ran: stop, then start, and its wait window is gone again.
        const std::string sc = h.root.Path("korva-sc");
        // Applying runs two stop/kill pairs and only then the single start.
        QCOMPARE(
            h.launcher.launches,
            (std::vector<std::string>{sc + " stop Korva", sc + " kill Korva", sc + " stop Korva",
                                      sc + " kill Korva", sc + " start Korva"}));
        QVERIFY(!h.window->Service().WaitWindow());
    }

    void pluginFileButtonsOpenTheEditor() {
        Harness h;
        QVERIFY(h.Start());
        // Each plugin button opens its own ini under Plugins; the file names do not simply follow
        // the button names (szFPM opens fcgi_bridge.ini).
        for (const char* name : {"szISAPI", "szFPM", "szURLRewrite"}) {
            h.window->findChild<QPushButton*>(name)->click();
        }
        QCOMPARE(h.launcher.opened,
                 (std::vector<std::string>{h.root.Path("Plugins/ISAPI.ini"),
                                           h.root.Path("Plugins/fcgi_bridge.ini"),
                                           h.root.Path("Plugins/Rewrite.ini")}));
    }

    void inputPromptReturnsTypedTextOrNothing_data() {
        QTest::addColumn<bool>("password");
        QTest::addColumn<bool>("accept");
        QTest::newRow("text, confirmed") << false << true;
        QTest::newRow("password, confirmed") << true << true;
        QTest::newRow("cancelled") << false << false;
    }

    void inputPromptReturnsTypedTextOrNothing() {
        QFETCH(bool, password);
        QFETCH(bool, accept);
        // The real dialog is used here. ASCII text is typed with key clicks and the non-ASCII part
        // is inserted, and a confirmed result must hold both joined together.
        QtConsoleUi ui(1.0f);
        QString caption, okText, cancelText;
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        WhenModalShows([&](QWidget* modal) {
            caption = modal->windowTitle();
            auto* field = modal->findChild<QLineEdit*>("InputText");
            echo = field->echoMode();
            QTest::keyClicks(field, QStringLiteral("php "));
            field->insert(QStringLiteral("映射"));
            auto* ok = modal->findChild<QPushButton*>("OK");
            auto* cancel = modal->findChild<QPushButton*>("Cancel");
            okText = ok->text();
            cancelText = cancel->text();
            // OK must be the default button, so that Enter confirms the prompt.
            QVERIFY(ok->isDefault());
            (accept ? ok : cancel)->click();
        });
        const auto result =
            ui.InputPrompt("处理映射", "请为新插件创建一个处理映射名称。", password);
        QCOMPARE(caption, QStringLiteral("处理映射"));
        QCOMPARE(okText, QStringLiteral("确认输入(&O)"));
        QCOMPARE(cancelText, QStringLiteral("取消(&C)"));
        QCOMPARE(echo, password ? QLineEdit::Password : QLineEdit::Normal);
        if (accept) {
            QVERIFY(result.has_value());
            QCOMPARE(ToQt(*result), QStringLiteral("php 映射"));
        } else {
            // Cancelling yields nullopt even though text was typed into the field.
            QVERIFY(!result.has_value());
        }
    }

    void launcherRunsCommandsInOrderAndReportsMissingOnes() {
        TempRoot root;
        // The script writes its arguments to a file named after itself with ".out" added, so
        // reading that file shows exactly what the launcher passed.
        const std::string script = root.Path("record.sh");
        root.Write("record.sh", "#!/bin/sh\necho \"$@\" > \"$0.out\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        QtProcessLauncher launcher;
        QVERIFY(launcher.Launch(script, {"stop", "Korva"}));
        // Done on return, so that the next command cannot overtake it.
        QCOMPARE(root.Read("record.sh.out"), std::string("stop Korva\n"));
        // A program that does not exist makes Launch return false.
        QVERIFY(!launcher.Launch(root.Path("korvad"), {"/install"}));
    }

    void moreTabIsALocalPageWithVersionLinksAndPaths() {
        Harness h;
        QVERIFY(h.Start());
        auto* page = h.window->findChild<QTextBrowser*>("MorePage");
        QVERIFY(page);
        // The local page is the seventh tab, index 6.
        QCOMPARE(h.window->Tabs().widget(6), page);
        const QString text = page->toPlainText();
        for (const QString& part :
             {QStringLiteral("V0.5.1"), QStringLiteral("软件主页"),
              ToQt(h.root.Path("Config/Korva.ini")), ToQt(h.root.Path("Config/MimeTypes.ini"))}) {
            QVERIFY2(text.contains(part), qPrintable(part));
        }
        // The page's HTML embeds the kHelpPage markup itself, not only its plain text.
        QVERIFY(page->toHtml().contains(QString::fromUtf8(kHelpPage)));
    }

    void messageBoxesShowTheTextsAndReturnTheAnswer() {
        QtConsoleUi ui(1.0f);
        QString text;
        WhenModalShows([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            text = box->text();
            box->button(QMessageBox::No)->click();
        });
        // CRLF in the text reaches the box as a single newline, and clicking No maps to
        // MessageResult::No.
        const MessageResult r =
            ui.ShowConsoleMessage("第一行\r\n第二行", "插件管理", kYesNoWarningBox);
        QCOMPARE(text, QStringLiteral("第一行\n第二行"));
        QVERIFY(r == MessageResult::No);
    }

    // Last: the translator stays installed for the rest of the program.
    void qtOwnTextsFollowAChineseLocale() {
        // Once the translations for this locale load, Qt's own dialog and button texts come back
        // in Chinese.
        QVERIFY(LoadQtTranslations(QLocale(QLocale::Chinese, QLocale::China)));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"),
                 QStringLiteral("查找范围："));
    }
};

// QTEST_MAIN creates the application and runs the private slots in the order they are declared,
// which is why the translation test comes last.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
