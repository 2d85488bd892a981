// korvadesk's main window "KORVA_GUI_MAIN": title, version band, the seven
// tabs, the status bar, the tray icon, and the start-up sequence that fills
// them in a fixed order. UI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/config/config_model.h"
#include "console/config/console_io.h"

class QAction;
class QLabel;
class QPushButton;
class QStatusBar;
class QSystemTrayIcon;
class QTabWidget;

namespace korva::console::monitor {
class ProcessFigures;
}

namespace korva::console::shell {

class ConnectionViewer;
class EditorTabs;
class GlobalSettingsTab;
class LinkOpener;
class MainWindowFurniture;
class QtConsoleUi;
class ServiceControl;
class TrafficGraph;
class TrafficMonitor;

inline constexpr const char* kProductVersion = "V0.5.1";
inline constexpr const char* kProductName = "Korva Web Server";

// What the window works with; the defaults are the real ones.
struct ShellDeps {
    std::string serverRoot;               // the run directory
    ServiceBackend* service = nullptr;    // not owned; required
    ProcessLauncher* launcher = nullptr;  // not owned; required
    ConsoleUi* ui = nullptr;              // not owned; null for Qt dialogs
    std::optional<float> scale;           // null for the primary screen's
    LinkOpener* links = nullptr;          // not owned; null for the desktop's
    std::function<void()> exit;           // "退出(&Q)..."; null to quit the application
    // Whether the desktop shows tray icons now; null asks Qt. Without a tray
    // the window minimises normally instead of hiding where nobody can reach it.
    std::function<bool()> trayAvailable;
};

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(const ShellDeps& deps, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Runs the start-up sequence and shows the window. False when the program
    // has to end (the main configuration file is missing; its box was shown).
    bool Start();

    float DpiScale() const { return scale_; }
    const std::string& ConfigPath() const { return configPath_; }
    ConsoleUi& Ui() { return *ui_; }
    ServiceControl& Service() { return *service_; }
    GlobalSettingsTab& GlobalSettings() { return *globalSettings_; }
    EditorTabs& Editors() { return *editors_; }
    QTabWidget& Tabs() { return *tabs_; }
    QString StatusText(int part) const;
    QSystemTrayIcon& Tray() { return *tray_; }
    QAction& MenuStartAction() { return *menuStart_; }
    QAction& MenuStopAction() { return *menuStop_; }
    QAction& MenuRestartAction() { return *menuRestart_; }
    TrafficMonitor& Monitor() { return *monitor_; }
    TrafficGraph& Graph() { return *graph_; }
    ConnectionViewer& Connections() { return *connections_; }
    MainWindowFurniture& Furniture() { return *furniture_; }

  private:
    void BuildWindow();
    QWidget* BuildServiceTab();
    void ReportOsErrorAndExit(int error);
    void CentreOnScreen();
    void ApplyGlobalSettings();
    void RestartToApply();

    // Loaders of the configuration tabs, run in start-up order.
    void LoadSiteList();
    void LoadHandlerMapList();
    void LoadMimeList();
    void LoadCertificateList();
    void LoadPluginList();

    config::ServerRoot root_;
    std::string configPath_;
    float scale_ = 1.0f;
    std::unique_ptr<QtConsoleUi> ownUi_;
    ConsoleUi* ui_ = nullptr;
    ServiceBackend* backend_ = nullptr;
    ProcessLauncher* launcher_ = nullptr;

    QLabel* titleLabel_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* productLabel_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    GlobalSettingsTab* globalSettings_ = nullptr;
    QStatusBar* statusBar_ = nullptr;
    QLabel* statusParts_[2] = {nullptr, nullptr};
    QLabel* trafficLabel_ = nullptr;
    QPushButton* hideButton_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* menuStart_ = nullptr;
    QAction* menuStop_ = nullptr;
    QAction* menuRestart_ = nullptr;
    std::unique_ptr<ServiceControl> service_;
    std::unique_ptr<EditorTabs> editors_;  // after service_: its editors restart through it

    // The monitor, the connection viewer and the furniture around the tabs.
    void BuildMonitor();
    std::unique_ptr<LinkOpener> ownLinks_;
    LinkOpener* links_ = nullptr;
    std::unique_ptr<monitor::ProcessFigures> figures_;
    std::function<void()> exit_;
    std::function<bool()> trayAvailable_;
    QLabel* programIcon_ = nullptr;
    QWidget* band_ = nullptr;
    TrafficGraph* graph_ = nullptr;
    QPushButton* viewConnections_ = nullptr;
    TrafficMonitor* monitor_ = nullptr;
    ConnectionViewer* connections_ = nullptr;
    MainWindowFurniture* furniture_ = nullptr;
};

}  // namespace korva::console::shell
