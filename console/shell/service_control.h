// Control of the service "Korva" from the main window: the state view that
// follows the service once a second, start, stop, register and remove through
// korva-sc and korvad (the service itself is never waited for), restricted
// mode, and the restart that editors use after saving. UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <string>

#include "console/config/console_io.h"

class QAbstractButton;
class QAction;
class QLabel;
class QSystemTrayIcon;
class QWidget;

namespace korva::console::shell {

// The main window's controls that follow the service.
struct ServiceWidgets {
    QLabel* stateLabel = nullptr;
    QAbstractButton* serviceIcon = nullptr;
    QAbstractButton* start = nullptr;
    QAbstractButton* stop = nullptr;
    QAbstractButton* install = nullptr;
    QAbstractButton* remove = nullptr;
    QAbstractButton* refresh = nullptr;
    QAction* menuStart = nullptr;
    QAction* menuStop = nullptr;
    QLabel* statusPart0 = nullptr;
    QSystemTrayIcon* tray = nullptr;
};

class ServiceControl : public QObject, public ServiceCommands {
    Q_OBJECT
  public:
    ServiceControl(const ServiceWidgets& widgets, ServiceBackend& backend,
                   ProcessLauncher& launcher, ConsoleUi& ui, std::string serverRoot,
                   QWidget* mainWindow, float scale, QObject* parent = nullptr);

    // Applies the state the service reports now to every control that follows it.
    void RefreshServiceView();
    // "刷新状态": shows that a refresh runs, then refreshes.
    void RefreshNow();

    void ServiceStart() override;
    void ServiceStop() override;
    void ServiceInstall();
    void ServiceRemove();

    // Without rights the service controls stay off and the state timer never runs.
    void EnterRestrictedMode();
    bool IsRestricted() const override;

    void OpenWaitWindow() override;
    void CloseWaitWindow() override;

    // The traffic texts that the tray's tip shows while the service runs.
    void SetTrafficTexts(std::string upRate, std::string upTotal, std::string downRate,
                         std::string downTotal);

    QTimer& StateTimer() { return stateTimer_; }
    QWidget* WaitWindow() const { return waitWindow_.data(); }

  private:
    void SetStateLabel(const char* text);
    void SetStartStopEnabled(bool start, bool stop);
    void SendRegistration(const char* progress, const char* parameter, const char* message,
                          const char* failure);
    void LaunchSc(const char* verb);
    void SetTray(bool running);

    ServiceWidgets w_;
    ServiceBackend& backend_;
    ProcessLauncher& launcher_;
    ConsoleUi& ui_;
    std::string root_;
    QWidget* mainWindow_;
    float scale_;
    QTimer stateTimer_;
    QPointer<QWidget> waitWindow_;
    std::string upRate_ = "0B/s", upTotal_ = "0B", downRate_ = "0B/s", downTotal_ = "0B";
};

}  // namespace korva::console::shell
