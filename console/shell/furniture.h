// What surrounds the main window's tabs: the "文件(&F)" and "帮助(&H)" pop-up
// menus and their commands, the tray icon's clicks, hiding to the tray, the
// link labels, the button icons, the default button that follows the focus,
// the transparent check boxes and the About window. UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QWidget;

namespace korva::console::shell {

class AboutWindow;

// Where the links lead. The help and plugin pages live under the home page.
inline constexpr const char* kHomePage = "https://korva.example.org/";
inline constexpr const char* kHelpPage = "https://korva.example.org/helps/";
inline constexpr const char* kPluginPage = "https://korva.example.org/plugins/";

// Opens an address or a local folder the way the desktop does.
class LinkOpener {
  public:
    virtual ~LinkOpener() = default;
    virtual bool OpenLink(const std::string& target) = 0;
};

class DesktopLinkOpener : public LinkOpener {
  public:
    // Addresses go to the browser, absolute paths to the file manager.
    bool OpenLink(const std::string& target) override;
};

// Gives a check box a transparent background, the console's check-box font
// and black text. Anything else (a push button, even a checkable one; any
// other control) is left as it is. True when the control was changed.
bool MakeTransparentCheckBox(QWidget* control);

// The icons of the push buttons under `root`, by caption: "应用", "刷新状态",
// "隐藏 >>", "添加", "编辑", "删除".
void SetButtonIcons(QWidget* root);

struct FurnitureWidgets {
    QWidget* window = nullptr;
    QLabel* title = nullptr;
    QLabel* version = nullptr;
    QWidget* band = nullptr;
    QLabel* programIcon = nullptr;
    QPushButton* hide = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QAction* menuStart = nullptr;
    QAction* menuStop = nullptr;
    QAction* menuRestart = nullptr;
    std::function<bool()> trayAvailable;  // required
};

class MainWindowFurniture : public QObject {
    Q_OBJECT
  public:
    MainWindowFurniture(const FurnitureWidgets& w, LinkOpener& opener, std::string runDirectory,
                        float scale, std::function<void()> showConnections,
                        std::function<void()> exit, QObject* parent = nullptr);

    // A label drawn as a link that opens `target`.
    void MakeLink(QLabel* label, std::string target);
    // Links under the window found by caption (tabs that arrive later).
    void MakeLinksByCaption();

    QMenu* FileMenu() const { return fileMenu_; }
    QMenu* HelpMenu() const { return helpMenu_; }
    const std::vector<QLabel*>& Links() const { return links_; }

    // Into the tray while the desktop has one; otherwise only minimised, so
    // that the task bar still leads back to the window.
    void HideToTray();
    void ShowCentred();
    void OpenProgramDirectory();
    void OpenAbout();
    AboutWindow* About() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void SetAllLinksBlue();
    void FocusChanged(QWidget* now);

    FurnitureWidgets w_;
    LinkOpener& opener_;
    std::string runDirectory_;
    float scale_;
    std::function<void()> showConnections_;
    std::function<void()> exit_;
    QMenu* fileMenu_;
    QMenu* helpMenu_;
    std::vector<QLabel*> links_;
    QPointer<AboutWindow> about_;
};

}  // namespace korva::console::shell
