/*
 * Keeps the main window's service controls and tray icon in step with the service, and runs the
 * commands that change it. RefreshServiceView turns the backend's state into a ServiceView and
 * applies its set fields; stateTimer_ repeats it each second once started. Start, stop, install
 * and remove run korva-sc or korvad through the launcher, which blocks until each command ends. So
 * the handlers show a progress label first, and some of them stop and restart the timer around the
 * launches. Restricted mode is recorded only in the state label's text.
 */
#include "console/shell/service_control.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>

#include "console/shell/dpi.h"
#include "console/shell/icons.h"
#include "console/shell/service_view.h"
#include "console/shell/text.h"

namespace korva::console::shell {

ServiceControl::ServiceControl(const ServiceWidgets& widgets, ServiceBackend& backend,
                               ProcessLauncher& launcher, ConsoleUi& ui, std::string serverRoot,
                               QWidget* mainWindow, float scale, QObject* parent)
    : QObject(parent),
      w_(widgets),
      backend_(backend),
      launcher_(launcher),
      ui_(ui),
      root_(std::move(serverRoot)),
      mainWindow_(mainWindow),
      scale_(scale) {
    // The constructor only sets the interval; in this file the timer is started only after a stop
    // or a registration, through start(1000).
    stateTimer_.setInterval(1000);
    connect(&stateTimer_, &QTimer::timeout, this, &ServiceControl::RefreshServiceView);
    connect(w_.start, &QAbstractButton::clicked, this, &ServiceControl::ServiceStart);
    connect(w_.stop, &QAbstractButton::clicked, this, &ServiceControl::ServiceStop);
    connect(w_.install, &QAbstractButton::clicked, this, &ServiceControl::ServiceInstall);
    connect(w_.remove, &QAbstractButton::clicked, this, &ServiceControl::ServiceRemove);
    connect(w_.refresh, &QAbstractButton::clicked, this, &ServiceControl::RefreshNow);
    connect(w_.menuStart, &QAction::triggered, this, &ServiceControl::ServiceStart);
    connect(w_.menuStop, &QAction::triggered, this, &ServiceControl::ServiceStop);
}

void ServiceControl::SetStateLabel(const char* text) {
    const QString q = ToQt(text);
    if (w_.stateLabel->text() != q) w_.stateLabel->setText(q);
}

void ServiceControl::SetStartStopEnabled(bool start, bool stop) {
    w_.start->setEnabled(start);
    w_.menuStart->setEnabled(start);
    w_.stop->setEnabled(stop);
    w_.menuStop->setEnabled(stop);
}

// The tip uses the last texts given to SetTrafficTexts, which are "0B/s" and "0B" until the first
// call.
void ServiceControl::SetTray(bool running) {
    w_.tray->setIcon(running ? RunningIcon() : NotRunningIcon());
    const std::string tip =
        running ? TrafficTip(upRate_, upTotal_, downRate_, downTotal_) : InstanceTip();
    w_.tray->setToolTip(DisplayText(tip));
}

void ServiceControl::RefreshServiceView() {
    const ServiceView v = ServiceViewFor(backend_.QueryServiceState());
    w_.serviceIcon->setEnabled(v.serviceIconEnabled);
    // Unset fields are skipped, so for a pending state only the service icon and the tray change.
    if (v.startEnabled) {
        w_.start->setEnabled(*v.startEnabled);
        w_.menuStart->setEnabled(*v.startEnabled);
    }
    if (v.stopEnabled) {
        w_.stop->setEnabled(*v.stopEnabled);
        w_.menuStop->setEnabled(*v.stopEnabled);
    }
    if (v.installEnabled) w_.install->setEnabled(*v.installEnabled);
    if (v.removeEnabled) w_.remove->setEnabled(*v.removeEnabled);
    if (v.stateLabel) SetStateLabel(v.stateLabel->c_str());
    if (v.statusPart0) w_.statusPart0->setText(ToQt(*v.statusPart0));
    SetTray(v.trayRunning);
}

void ServiceControl::RefreshNow() {
    // For a settled state RefreshServiceView replaces this label at once; a pending state leaves
    // "正在刷新..." showing until a later refresh sees a settled state.
    SetStateLabel(kStateRefreshing);
    RefreshServiceView();
}

// For example, root "/srv/korva" and verb "start" run /srv/korva/korva-sc with the arguments start
// and Korva.
void ServiceControl::LaunchSc(const char* verb) {
    // A launch that fails shows only through the next refresh.
    launcher_.Launch(root_ + "/korva-sc", {verb, kServiceName});
}

// Each launch returns only after its command ends, so stop, kill and start run strictly in that
// order. Unlike ServiceStop, this neither stops the timer nor disables the buttons.
void ServiceControl::ServiceStart() {
    // A start always begins from a dead server, even when one runs or hangs.
    LaunchSc("stop");
    LaunchSc("kill");
    SetStateLabel(kStateStarting);
    LaunchSc("start");
}

void ServiceControl::ServiceStop() {
    SetStateLabel(kStateStopping);
    // No refresh may run between the two launches.
    stateTimer_.stop();
    SetStartStopEnabled(false, false);
    LaunchSc("stop");
    LaunchSc("kill");
    // start(1000) sets the interval and restarts the count, so the first refresh comes a second
    // after the kill has finished.
    stateTimer_.start(1000);
}

void ServiceControl::SendRegistration(const char* progress, const char* parameter,
                                      const char* message, const char* failure) {
    SetStateLabel(progress);
    w_.install->setEnabled(false);
    w_.remove->setEnabled(false);
    stateTimer_.stop();
    SetStartStopEnabled(false, false);
    // Lets the label and the disabled controls paint before the launch blocks the UI thread.
    QCoreApplication::processEvents();
    const std::string korvad = root_ + "/korvad";
    // Whether the command worked shows only through the next refresh; but a
    // command that never started must not be reported as sent.
    if (launcher_.Launch(korvad, {parameter})) {
        // The message box is modal, so the timer stays stopped until the user closes it.
        ui_.ShowConsoleMessage(message, "Korva网站服务器", kInfoBox);
    } else {
        ui_.ShowConsoleMessage(std::string(failure) + "无法启动 " + korvad + "。",
                               "Korva网站服务器", kErrorBox);
    }
    stateTimer_.start(1000);
    // Install and remove come back on whatever the state is, until the next settled refresh sets
    // them.
    w_.install->setEnabled(true);
    w_.remove->setEnabled(true);
}

void ServiceControl::ServiceInstall() {
    SendRegistration(kStateInstalling, "/install", "服务安装指令已经成功发送。",
                     "服务安装指令发送失败：");
}

void ServiceControl::ServiceRemove() {
    SendRegistration(kStateRemoving, "/remove", "服务卸载指令已经成功发送。",
                     "服务卸载指令发送失败：");
}

void ServiceControl::EnterRestrictedMode() {
    // The state label text set here is the restricted flag that IsRestricted reads back; the timer
    // is stopped so that no refresh replaces it.
    for (QAbstractButton* b : {w_.refresh, w_.start, w_.stop, w_.install, w_.remove}) {
        b->setEnabled(false);
    }
    w_.menuStart->setEnabled(false);
    w_.menuStop->setEnabled(false);
    stateTimer_.stop();
    w_.stateLabel->setText(ToQt(kStateNoRights));
    w_.statusPart0->setText(ToQt(kStateNoRights));
}

bool ServiceControl::IsRestricted() const { return w_.stateLabel->text() == ToQt(kStateNoRights); }

void ServiceControl::OpenWaitWindow() {
    // waitWindow_ is a QPointer and becomes null again once the window is deleted, so a second
    // open while one is showing does nothing.
    if (waitWindow_) return;
    auto* wait = new QFrame(mainWindow_, Qt::Tool | Qt::FramelessWindowHint);
    wait->setObjectName("KORVA_GUI_WNDWAIT");
    wait->setFrameShape(QFrame::Box);
    auto* picture = new QLabel(wait);
    const int side = Scaled(32, scale_);
    picture->setPixmap(wait->style()->standardIcon(QStyle::SP_BrowserReload).pixmap(side, side));
    auto* label = new QLabel(QStringLiteral("正在应用设置，请稍候..."), wait);
    auto* layout = new QHBoxLayout(wait);
    layout->addWidget(picture);
    layout->addWidget(label, 1);
    wait->setFixedSize(Scaled(260, scale_), Scaled(64, scale_));
    // The window is centred on the primary screen, not on the main window; with no primary screen
    // it keeps Qt's default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        const Origin o = CentredOrigin(g.width(), g.height(), wait->width(), wait->height());
        wait->move(g.left() + o.left, g.top() + o.top);
    }
    wait->show();
    waitWindow_ = wait;
    // Let it paint before the launches keep the UI thread busy.
    QCoreApplication::processEvents();
}

void ServiceControl::CloseWaitWindow() { delete waitWindow_.data(); }

void ServiceControl::SetTrafficTexts(std::string upRate, std::string upTotal, std::string downRate,
                                     std::string downTotal) {
    // The texts are only stored here; the tip shows them at the next refresh that finds the
    // service running.
    upRate_ = std::move(upRate);
    upTotal_ = std::move(upTotal);
    downRate_ = std::move(downRate);
    downTotal_ = std::move(downTotal);
}

}  // namespace korva::console::shell
