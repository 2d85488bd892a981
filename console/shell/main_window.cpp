/*
 * Builds the console's main window from fixed-position widgets sized through the screen's scale
 * factor, then hands groups of those widgets to collaborators: ServiceControl takes the service
 * tab's buttons, state label, tray and menu actions; TrafficMonitor takes the graph, traffic label
 * and status parts; MainWindowFurniture takes the title, band, hide button and tray. The
 * constructor builds everything, and Start must then run once to check the main configuration
 * file, fill every tab and show the window. Construction order matters because later builders read
 * members set by earlier ones. Teardown stops the service state timer and deletes the connection
 * viewer before Qt deletes the remaining children.
 */
#include "console/shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "console/config/global_settings.h"
#include "console/monitor/status_monitor.h"
#include "console/shell/connection_viewer.h"
#include "console/shell/dpi.h"
#include "console/shell/editor_tabs.h"
#include "console/shell/furniture.h"
#include "console/shell/global_settings_tab.h"
#include "console/shell/icons.h"
#include "console/shell/more_page.h"
#include "console/shell/os_error.h"
#include "console/shell/qt_console_ui.h"
#include "console/shell/service_control.h"
#include "console/shell/service_view.h"
#include "console/shell/text.h"
#include "console/shell/traffic_graph.h"
#include "console/shell/traffic_monitor.h"

namespace korva::console::shell {

namespace {

constexpr const char* kTitle = "Korva Web Server 标准版";

// Without a primary screen the scale is taken for 96 dots per inch; the result feeds every px()
// size in this file.
float ScreenScale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return DpiScaleFor(screen ? screen->logicalDotsPerInchX() : 96.0);
}

// The tab font: the Windows family first, then the CJK families a Linux desktop has.
QFont TabFont(float scale) {
    QFont f;
    f.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                   QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    // A pixel size, not a point size, so the tab text follows the same scale as the fixed
    // geometry.
    f.setPixelSize(Scaled(12, scale));
    return f;
}

// The object name lets other code find the widget by name, as BuildMonitor does for
// ServiceStateLabel.
QPushButton* Button(const char* name, const char* caption, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}

// Replaces the first "#" of the label's text.
void FillPlaceholder(QLabel* label, const QString& value) {
    // For example, "当前版本：#" with "V0.5.1" becomes "当前版本：V0.5.1". A text without "#" is left
    // unchanged, and any later "#" stays as it is.
    QString text = label->text();
    const qsizetype at = text.indexOf(QLatin1Char('#'));
    if (at >= 0) label->setText(text.replace(at, 1, value));
}

}  // namespace

// scale_ and ui_ must be set before BuildWindow runs, because ServiceControl, EditorTabs and the
// monitor take them. Each dependency left null in deps gets a default here; ownLinks_ and ownUi_
// hold the ones the window creates itself.
MainWindow::MainWindow(const ShellDeps& deps, QWidget* parent)
    : QWidget(parent),
      root_{deps.serverRoot},
      scale_(deps.scale ? *deps.scale : ScreenScale()),
      ui_(deps.ui),
      backend_(deps.service),
      launcher_(deps.launcher) {
    setObjectName("KORVA_GUI_MAIN");
    links_ = deps.links;
    if (!links_) {
        ownLinks_ = std::make_unique<DesktopLinkOpener>();
        links_ = ownLinks_.get();
    }
    // The furniture later calls exit_ through a lambda over this, so it always uses the value
    // stored here.
    exit_ = deps.exit ? deps.exit : [] { QCoreApplication::quit(); };
    trayAvailable_ = deps.trayAvailable ? deps.trayAvailable
                                        : [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Only a UI the window creates itself is bound to the window; an injected UI is used as given.
    if (!ui_) {
        ownUi_ = std::make_unique<QtConsoleUi>(scale_);
        ownUi_->SetMainWindow(this);
        ui_ = ownUi_.get();
    }
    BuildWindow();
}

MainWindow::~MainWindow() {
    // The service keeps running; only the console's own traces go.
    if (service_) service_->StateTimer().stop();
    if (tray_) tray_->hide();
    // Its refresh reads the monitor's process id from a worker: it goes first.
    delete connections_;
}

// part must be 0 or 1, one of the two labels made in BuildWindow.
QString MainWindow::StatusText(int part) const { return statusParts_[part]->text(); }

// Every size and position passes through px, so the 475 by 372 window keeps its layout at any
// scale. The order of steps matters: BuildServiceTab reads the tray, the menu actions and
// statusParts_; EditorTabs reads service_, which BuildServiceTab creates; BuildMonitor reads the
// graph and the state label.
void MainWindow::BuildWindow() {
    const auto px = [this](int v) { return Scaled(v, scale_); };
    setFixedSize(px(475), px(372));
    QFont base = font();
    base.setPixelSize(px(12));
    setFont(base);

    // The title spans the full width with an indent of 26, which leaves room for the 16-pixel
    // program icon placed at 6,6 (6 + 16 = 22).
    titleLabel_ = new QLabel(QString::fromUtf8(kTitle), this);
    titleLabel_->setObjectName("TitleLabel");
    titleLabel_->setGeometry(0, 0, px(475), px(28));
    titleLabel_->setIndent(px(26));
    QFont titleFont = base;
    titleFont.setBold(true);
    titleFont.setPixelSize(px(14));
    titleLabel_->setFont(titleFont);
    programIcon_ = new QLabel(this);
    programIcon_->setObjectName("ProgramIcon");
    programIcon_->setPixmap(ProgramIcon().pixmap(px(16), px(16)));
    programIcon_->setGeometry(px(6), px(6), px(16), px(16));

    auto* home = new QLabel(QStringLiteral("软件主页"), this);
    home->setObjectName("HomeLink");
    home->setGeometry(px(355), px(6), px(52), px(16));
    auto* help = new QLabel(QStringLiteral("使用帮助"), this);
    help->setObjectName("HelpLink");
    help->setGeometry(px(413), px(6), px(52), px(16));

    auto* band = new QWidget(this);
    band_ = band;
    band->setObjectName("HeaderBand");
    band->setGeometry(px(3), px(28), px(469), px(35));
    // Start replaces the "#" with the product version.
    versionLabel_ = new QLabel(QStringLiteral("当前版本：#"), band);
    versionLabel_->setObjectName("VersionLabel");
    auto* openDir = new QLabel(QStringLiteral("打开程序目录..."), band);
    openDir->setObjectName("OpenDirLink");
    auto* bandLayout = new QHBoxLayout(band);
    bandLayout->setContentsMargins(px(6), 0, px(6), 0);
    bandLayout->addWidget(versionLabel_);
    bandLayout->addStretch();
    bandLayout->addWidget(openDir);

    trafficLabel_ = new QLabel(this);
    trafficLabel_->setObjectName("TrafficLabel");
    trafficLabel_->setGeometry(px(6), px(314), px(365), px(28));

    // The status bar takes the window's whole width, and each part the width
    // of its text: the machine's memory line is long, and a part of fixed
    // width would cut it at some scale or memory size.
    statusBar_ = new QStatusBar(this);
    statusBar_->setObjectName("StatusBar");
    statusBar_->setSizeGripEnabled(false);
    statusBar_->setGeometry(0, px(348), px(475), px(24));
    for (int i = 0; i < 2; ++i) {
        statusParts_[i] = new QLabel(statusBar_);
        statusParts_[i]->setObjectName(QStringLiteral("StatusPart%1").arg(i));
        statusParts_[i]->setTextFormat(Qt::PlainText);
    }
    // The first part takes its text's width; the second gets stretch 1 and fills the rest of the
    // bar.
    statusBar_->addWidget(statusParts_[0]);
    statusBar_->addWidget(statusParts_[1], 1);

    hideButton_ = Button("HideButton", "隐藏 >>", this);
    hideButton_->setGeometry(px(377), px(316), px(92), px(24));

    tray_ = new QSystemTrayIcon(this);
    menuStart_ = new QAction(QStringLiteral("启动服务(&S)..."), this);
    menuStop_ = new QAction(QStringLiteral("停止服务(&T)..."), this);
    menuRestart_ = new QAction(QStringLiteral("重启/重载服务(&R)..."), this);
    // Only the restart action is connected here. The start and stop actions are passed on in
    // ServiceWidgets and FurnitureWidgets.
    connect(menuRestart_, &QAction::triggered, this, &MainWindow::RestartToApply);

    // The service view binds to the status bar, tray and menu actions made above.
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("MainTabs");
    tabs_->setGeometry(px(4), px(66), px(468), px(240));
    tabs_->setFont(TabFont(scale_));
    // Seven tabs share 468 pixels: keep their padding as tight as the native control's.
    tabs_->setStyleSheet(
        QStringLiteral("QTabBar::tab { padding: %1px %2px; }").arg(px(4)).arg(px(7)));
    // It is created without a parent; addTab below reparents it into the tab widget.
    globalSettings_ = new GlobalSettingsTab(scale_);
    // BuildServiceTab must run before the EditorContext line, because it creates service_; without
    // that order EditorTabs would receive a null ServiceControl.
    tabs_->addTab(BuildServiceTab(), QStringLiteral("服务控制"));
    tabs_->addTab(globalSettings_, QStringLiteral("全局设置"));
    editors_ = std::make_unique<EditorTabs>(EditorContext{root_, ui_, service_.get(), scale_});
    tabs_->addTab(editors_->sitesTab, QStringLiteral("站点列表"));
    tabs_->addTab(editors_->certificatesTab, QStringLiteral("SSL 证书"));
    tabs_->addTab(editors_->mappingsTab, QStringLiteral("映射管理"));
    tabs_->addTab(editors_->pluginsTab, QStringLiteral("插件管理"));
    // The page keeps a reference to *links_, which lives as long as the window, either through
    // ownLinks_ or through the caller's object.
    tabs_->addTab(new MorePage(root_, *links_), QStringLiteral("更多"));

    connect(globalSettings_, &GlobalSettingsTab::ApplyRequested, this,
            &MainWindow::ApplyGlobalSettings);
    // The plugin's own file is opened through the launcher and the UI at the time of the click.
    connect(
        globalSettings_, &GlobalSettingsTab::OpenPluginIniRequested, this,
        [this](config::PluginIni which) { config::OpenPluginIni(root_, which, *launcher_, *ui_); });
    BuildMonitor();
}

// Runs last in BuildWindow. It needs graph_ and the state label from BuildServiceTab, and finds
// the label by object name among the window's descendants after addTab has adopted the tab.
void MainWindow::BuildMonitor() {
    figures_ = std::make_unique<monitor::ProcProcessFigures>();
    MonitorWidgets m;
    m.stateLabel = findChild<QLabel*>("ServiceStateLabel");
    m.trafficLabel = trafficLabel_;
    m.statusPart0 = statusParts_[0];
    m.statusPart1 = statusParts_[1];
    m.graph = graph_;
    m.service = service_.get();
    monitor_ = new TrafficMonitor(m, *figures_, *ui_, scale_, this);

    FurnitureWidgets f;
    f.window = this;
    f.title = titleLabel_;
    f.version = versionLabel_;
    f.band = band_;
    f.programIcon = programIcon_;
    f.hide = hideButton_;
    f.tray = tray_;
    f.menuStart = menuStart_;
    f.menuStop = menuStop_;
    f.menuRestart = menuRestart_;
    f.trayAvailable = trayAvailable_;
    // connections_ is created only in Start, so a click before Start does nothing. The same lambda
    // serves the furniture and the button below.
    const auto showConnections = [this] {
        if (connections_) connections_->show();
    };
    furniture_ = new MainWindowFurniture(
        f, *links_, root_.dir, scale_, showConnections, [this] { exit_(); }, this);
    connect(viewConnections_, &QPushButton::clicked, this, showConnections);
}

// Lays out the service tab with grid and box layouts instead of fixed geometry. It ends by
// creating ServiceControl over the widgets collected in w. The tab is returned without a parent
// for addTab to adopt.
QWidget* MainWindow::BuildServiceTab() {
    const auto px = [this](int v) { return Scaled(v, scale_); };
    auto* tab = new QWidget;
    tab->setObjectName("ServiceTab");

    auto* icon = new QToolButton(tab);
    icon->setObjectName("ServiceIcon");
    icon->setIcon(RunningIcon());
    icon->setIconSize(QSize(px(40), px(40)));
    icon->setAutoRaise(true);
    // Disabled and auto-raised, the tool button shows the state picture without acting as a
    // button.
    icon->setEnabled(false);

    productLabel_ = new QLabel(QStringLiteral("# 服务控制。"), tab);
    productLabel_->setObjectName("ProductLabel");
    QFont bold = productLabel_->font();
    bold.setBold(true);
    productLabel_->setFont(bold);
    productLabel_->setWordWrap(true);
    auto* stateCaption = new QLabel(QStringLiteral("服务状态："), tab);
    // The label shows the refreshing text until ServiceControl writes the real state into it.
    auto* state = new QLabel(QString::fromUtf8(kStateRefreshing), tab);
    state->setObjectName("ServiceStateLabel");

    ServiceWidgets w;
    w.stateLabel = state;
    w.serviceIcon = icon;
    w.start = Button("StartButton", "启动", tab);
    w.stop = Button("StopButton", "停止", tab);
    w.install = Button("InstallButton", "注册服务", tab);
    w.remove = Button("RemoveButton", "卸载服务", tab);
    w.refresh = Button("RefreshButton", "刷新状态", tab);
    w.menuStart = menuStart_;
    w.menuStop = menuStop_;
    w.statusPart0 = statusParts_[0];
    w.tray = tray_;

    auto* head = new QGridLayout;
    // The icon spans two rows and the product label two columns. Column 2 stretches, so the state
    // text takes the spare width.
    head->addWidget(icon, 0, 0, 2, 1);
    head->addWidget(productLabel_, 0, 1, 1, 2);
    head->addWidget(stateCaption, 1, 1);
    head->addWidget(state, 1, 2);
    head->setColumnStretch(2, 1);

    graph_ = new TrafficGraph(tab);
    graph_->setFixedSize(px(282), px(114));
    auto* top = new QHBoxLayout;
    top->addLayout(head, 1);
    top->addWidget(graph_, 0, Qt::AlignTop);
    viewConnections_ = Button("ViewConnectionsButton", "查看连接..", tab);

    auto* control = new QHBoxLayout;
    control->addWidget(w.start);
    control->addWidget(w.stop);
    control->addWidget(w.refresh);
    control->addWidget(viewConnections_);
    control->addStretch();
    auto* registration = new QHBoxLayout;
    registration->addWidget(w.install);
    registration->addWidget(w.remove);
    registration->addStretch();

    auto* layout = new QVBoxLayout(tab);
    const int m = px(10);
    layout->setContentsMargins(m, m, m, m);
    layout->setSpacing(px(8));
    layout->addLayout(top);
    // The stretch pushes both button rows to the bottom of the tab.
    layout->addStretch();
    layout->addLayout(control);
    layout->addLayout(registration);

    service_ =
        std::make_unique<ServiceControl>(w, *backend_, *launcher_, *ui_, root_.dir, this, scale_);
    return tab;
}

void MainWindow::CentreOnScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect g = screen->geometry();
    // CentredOrigin gives an offset inside the screen. The screen's own left and top are added so
    // a screen whose origin is not 0,0 still centres the window.
    const Origin o = CentredOrigin(g.width(), g.height(), width(), height());
    move(g.left() + o.left, g.top() + o.top);
}

// Joins the system's text and the configuration path with CRLF into one error box, then hides the
// window. Start returns false after this, so main ends.
void MainWindow::ReportOsErrorAndExit(int error) {
    ShowOsErrorBox(*ui_, SystemErrorText(error) + "\r\n" + configPath_);
    hide();
}

bool MainWindow::Start() {
    // Browser emulation, common controls, the debug privilege, visual themes and
    // double buffering have no counterpart here; Qt provides what they gave.
    CentreOnScreen();
    // The lambda keeps a pointer to the monitor's state and loads the process id atomically,
    // because a worker thread calls it. This is why the destructor deletes the viewer first.
    connections_ = new ConnectionViewer(
        [state = &monitor_->State()] { return static_cast<int>(state->ServerProcessId.load()); },
        scale_, this);
    connections_->hide();
    configPath_ = root_.ConfigPath();
    monitor_->InitGraph();
    graph_->Draw();
    tray_->hide();
    // The tray icon is hidden when the session manager asks applications to save their data, as at
    // logout.
    connect(qApp, &QGuiApplication::commitDataRequest, tray_, &QSystemTrayIcon::hide);
    setWindowTitle(titleLabel_->text());
    FillPlaceholder(versionLabel_, QString::fromUtf8(kProductVersion));
    FillPlaceholder(productLabel_, QString::fromUtf8(kProductName));
    FillPlaceholder(globalSettings_->Heading(), QString::fromUtf8(kProductName));
    statusParts_[1]->setText(ToQt(monitor_->MemoryLine()));
    SetButtonIcons(this);

    // There is no elevation to ask for: without rights the console can still
    // edit the configuration but not touch the service. The restricted state
    // is in place before the box runs its event loop, so that no timer tick
    // shows a service state or enables a button first.
    const bool rights = backend_->HasRights();
    // The one-second state timer starts only with rights, and before the monitor starts.
    if (rights) service_->StateTimer().start(1000);
    monitor_->Start();
    if (!rights) {
        service_->EnterRestrictedMode();
        monitor_->StopUptimeText();
        show();
        ui_->ShowConsoleMessage(
            "用户账户控制权限申请失败，请在 UAC 对话框中允许本程序。\r\n"
            "现在将在受限模式下运行，你只能编辑服务器设置和修改虚拟主机配置。",
            "Korva网站服务器 - Error", kErrorBox);
    }

    std::error_code ec;
    // A status call that fails, or a path that is absent or is a directory, ends start-up with the
    // system's text for that error number.
    const auto status = std::filesystem::status(configPath_, ec);
    if (!ec && !std::filesystem::exists(status)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (!ec && std::filesystem::is_directory(status)) {
        ec = std::make_error_code(std::errc::is_a_directory);
    }
    if (ec) {
        ReportOsErrorAndExit(ec.value());
        return false;
    }

    // Restricted mode skips the service query; the configuration is still loaded into every tab.
    if (!service_->IsRestricted()) service_->RefreshServiceView();
    // The settings read from the file become the form that the tab shows.
    globalSettings_->SetForm(config::FormFromSettings(config::LoadGlobalSettings(configPath_)));
    LoadSiteList();
    LoadHandlerMapList();
    LoadMimeList();
    LoadCertificateList();
    hideButton_->setFocus();
    // These names must match the object names that GlobalSettingsTab gives its three check boxes.
    for (const char* name : {"WriteAccessLog", "EnableGZIP", "DirectoryListing"}) {
        MakeTransparentCheckBox(findChild<QCheckBox*>(QString::fromUtf8(name)));
    }
    LoadPluginList();
    furniture_->MakeLinksByCaption();
    // The tray starts with the not-running icon and is shown only if the desktop has a tray now.
    tray_->setIcon(NotRunningIcon());
    tray_->setToolTip(DisplayText(InstanceTip()));
    if (trayAvailable_()) tray_->show();
    show();
    return true;
}

// The form is written back after the call, so the tab shows it as ApplyGlobalSettings leaves it.
void MainWindow::ApplyGlobalSettings() {
    config::GlobalSettingsForm form = globalSettings_->Form();
    config::ApplyGlobalSettings(configPath_, form, *ui_, *service_);
    globalSettings_->SetForm(form);
}

void MainWindow::RestartToApply() { config::RestartToApply(*ui_, *service_); }

// Each loader delegates to the matching editor in EditorTabs. Start runs them in a fixed order.
void MainWindow::LoadSiteList() { editors_->sites.Load(); }
void MainWindow::LoadHandlerMapList() { editors_->modules.Load(); }
void MainWindow::LoadMimeList() { editors_->mime.Load(); }
void MainWindow::LoadCertificateList() { editors_->certificates.Load(); }
void MainWindow::LoadPluginList() { editors_->plugins.Load(); }

}  // namespace korva::console::shell
