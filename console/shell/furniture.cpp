/*
 * Wraps the main window in its pop-up menus, tray handling, link labels and focus-driven default
 * buttons. The constructor builds both menus, wires the tray and application signals, and installs
 * this object as event filter on the window and its title decorations. From then on eventFilter
 * routes minimising, closing, link clicks and right clicks, while MakeLink and MakeLinksByCaption
 * add labels to the set it watches. Links open through the injected LinkOpener, and closing or
 * "退出" goes through the exit callback. The free helpers restyle check boxes and put icons on
 * buttons by caption, without needing a furniture object.
 */
#include "console/shell/furniture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "console/shell/about_window.h"
#include "console/shell/dpi.h"
#include "console/shell/icons.h"
#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

// Name of the dynamic property that marks a label as a link and holds its target; eventFilter
// treats a label as a link only while this property is set.
const char* const kLinkTarget = "korvaLinkTarget";

// Resting link colour; kAzure shows only between a left press on a link and the release.
const QColor kBlue(0, 0, 255);
const QColor kAzure(0, 136, 255);

void SetLinkColour(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

// The buttons whose focus makes them the default one.
bool FollowsFocus(const QString& caption) {
    // Matched against the whole caption, so "隐藏 >>" needs its spaces and a renamed button drops
    // out of the focus rule.
    static const QStringList kCaptions = {
        QStringLiteral("启动"),     QStringLiteral("隐藏 >>"),  QStringLiteral("停止"),
        QStringLiteral("刷新状态"), QStringLiteral("注册服务"), QStringLiteral("查看连接.."),
        QStringLiteral("卸载服务"), QStringLiteral("添加"),     QStringLiteral("删除"),
        QStringLiteral("编辑"),     QStringLiteral("应用")};
    return kCaptions.contains(caption);
}

}  // namespace

// Only a leading slash counts as a local path, so "/srv/www" becomes a file URL; anything else is
// parsed as an address as given. Returns whatever QDesktopServices reports.
bool DesktopLinkOpener::OpenLink(const std::string& target) {
    const QString t = ToQt(target);
    const QUrl url = t.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(t) : QUrl(t);
    return QDesktopServices::openUrl(url);
}

bool MakeTransparentCheckBox(QWidget* control) {
    // qobject_cast yields null for anything that is not a QCheckBox, push buttons included, and
    // those are left untouched.
    auto* box = qobject_cast<QCheckBox*>(control);
    if (!box) return false;
    box->setAutoFillBackground(false);
    box->setAttribute(Qt::WA_NoSystemBackground);
    box->setAttribute(Qt::WA_TranslucentBackground);
    QFont f = box->font();
    // The families are tried in order, so a system without the first font falls back to the next;
    // the pixel size stays 12 whatever the scale factor.
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                   QStringLiteral("WenQuanYi Micro Hei")});
    f.setPixelSize(12);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(false);
    box->setFont(f);
    // Only the text colour changes: the style draws the box's frame from the
    // window and button colours, and a transparent one would leave a cleared
    // box looking like a plain label.
    QPalette p = box->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::ButtonText, Qt::black);
    box->setPalette(p);
    box->update();
    return true;
}

void SetButtonIcons(QWidget* root) {
    static const std::pair<const char*, const char*> kIcons[] = {
        {"应用", "apply"}, {"刷新状态", "refresh"}, {"隐藏 >>", "close"},
        {"添加", "add"},   {"编辑", "edit"},        {"删除", "delete"}};
    // findChildren searches all descendants, so buttons inside nested tabs get icons too; each
    // button is compared exactly with all six captions and keeps its icon if none matches.
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        for (const auto& [caption, name] : kIcons) {
            if (b->text() == QString::fromUtf8(caption)) b->setIcon(ButtonIcon(name));
        }
    }
}

MainWindowFurniture::MainWindowFurniture(const FurnitureWidgets& w, LinkOpener& opener,
                                         std::string runDirectory, float scale,
                                         std::function<void()> showConnections,
                                         std::function<void()> exit, QObject* parent)
    : QObject(parent),
      w_(w),
      opener_(opener),
      runDirectory_(std::move(runDirectory)),
      scale_(scale),
      showConnections_(std::move(showConnections)),
      exit_(std::move(exit)) {
    // Both menus are parented to the main window and die with it; the start, stop and restart
    // actions are the same objects as elsewhere, so their enabled state shows here too.
    fileMenu_ = new QMenu(QStringLiteral("文件(&F)"), w_.window);
    fileMenu_->setObjectName("FileMenu");
    connect(fileMenu_->addAction(QStringLiteral("显示窗口(&O)...")), &QAction::triggered, this,
            &MainWindowFurniture::ShowCentred);
    connect(fileMenu_->addAction(QStringLiteral("查看连接(&V)...")), &QAction::triggered, this,
            [this] { showConnections_(); });
    connect(fileMenu_->addAction(QStringLiteral("打开程序目录(&P)...")), &QAction::triggered, this,
            &MainWindowFurniture::OpenProgramDirectory);
    fileMenu_->addSeparator();
    fileMenu_->addAction(w_.menuStart);
    fileMenu_->addAction(w_.menuStop);
    fileMenu_->addAction(w_.menuRestart);
    fileMenu_->addSeparator();
    connect(fileMenu_->addAction(QStringLiteral("关于(&A)...")), &QAction::triggered, this,
            &MainWindowFurniture::OpenAbout);
    connect(fileMenu_->addAction(QStringLiteral("退出(&Q)...")), &QAction::triggered, this,
            [this] { exit_(); });

    helpMenu_ = new QMenu(QStringLiteral("帮助(&H)"), w_.window);
    helpMenu_->setObjectName("HelpMenu");
    connect(helpMenu_->addAction(QStringLiteral("软件网站(&W)")), &QAction::triggered, this,
            [this] { opener_.OpenLink(kHelpPage); });
    helpMenu_->addSeparator();
    connect(helpMenu_->addAction(QStringLiteral("关于(&A)...")), &QAction::triggered, this,
            &MainWindowFurniture::OpenAbout);

    // The tray's context menu is the same file menu; a double click toggles between hidden and
    // centred, and other activations are ignored.
    w_.tray->setContextMenu(fileMenu_);
    connect(w_.tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason != QSystemTrayIcon::DoubleClick) return;
                if (w_.window->isVisible()) {
                    HideToTray();
                } else {
                    ShowCentred();
                }
            });
    connect(w_.hide, &QPushButton::clicked, this, &MainWindowFurniture::HideToTray);
    // focusChanged fires for focus anywhere in the application; FocusChanged narrows it to this
    // window's buttons.
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { FocusChanged(now); });
    // During session shutdown an open About dialog is rejected so that its exec() returns.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] {
        if (about_) about_->reject();
    });

    w_.window->installEventFilter(this);
    // Null decorations are skipped; the static_cast gives the initializer list a single element
    // type.
    for (QWidget* pops : {static_cast<QWidget*>(w_.title), static_cast<QWidget*>(w_.version),
                          w_.band, static_cast<QWidget*>(w_.programIcon)}) {
        if (pops) pops->installEventFilter(this);
    }
}

void MainWindowFurniture::MakeLink(QLabel* label, std::string target) {
    // A label already carrying the property is ignored, so repeated MakeLinksByCaption calls never
    // install the filter twice or duplicate it in links_; the first target wins.
    if (!label || label->property(kLinkTarget).isValid()) return;
    label->setProperty(kLinkTarget, QString::fromStdString(target));
    label->setCursor(Qt::PointingHandCursor);
    SetLinkColour(label, kBlue);
    label->installEventFilter(this);
    links_.push_back(label);
}

// Compares whole captions, so a label whose text differs even in its trailing dots is not made a
// link; tabs added later are covered by calling this again.
void MainWindowFurniture::MakeLinksByCaption() {
    for (QLabel* l : w_.window->findChildren<QLabel*>()) {
        const QString t = l->text();
        if (t == QStringLiteral("软件主页")) MakeLink(l, kHomePage);
        if (t == QStringLiteral("使用帮助")) MakeLink(l, kHelpPage);
        if (t == QStringLiteral("在线插件中心")) MakeLink(l, kPluginPage);
        if (t == QStringLiteral("打开程序目录...")) MakeLink(l, runDirectory_);
    }
}

void MainWindowFurniture::SetAllLinksBlue() {
    for (QLabel* l : links_) SetLinkColour(l, kBlue);
}

void MainWindowFurniture::HideToTray() {
    // Minimising first keeps the no-tray case minimised on the task bar; tray availability is
    // asked on every call.
    w_.window->showMinimized();
    if (!w_.trayAvailable()) return;
    // A tray that appeared after start-up gets the icon now.
    w_.tray->show();
    w_.window->hide();
}

void MainWindowFurniture::ShowCentred() {
    w_.window->showNormal();
    w_.window->raise();
    w_.window->activateWindow();
    // Without a primary screen the window is shown but not moved; the screen's left and top are
    // added because the origin is computed within that screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        const Origin o =
            CentredOrigin(g.width(), g.height(), w_.window->width(), w_.window->height());
        w_.window->move(g.left() + o.left, g.top() + o.top);
    }
}

AboutWindow* MainWindowFurniture::About() const { return about_.data(); }

void MainWindowFurniture::OpenProgramDirectory() { opener_.OpenLink(runDirectory_); }

// The QPointer clears itself when the stack dialog is destroyed after exec, so a call while it is
// open returns at once and a later one opens a fresh window.
void MainWindowFurniture::OpenAbout() {
    if (about_) return;
    AboutWindow about(scale_, w_.window);
    about_ = &about;
    about.exec();
}

// Focus on a non-button, an unlisted button or a button in another window leaves defaults alone;
// otherwise the focused button becomes the only default among the listed ones.
void MainWindowFurniture::FocusChanged(QWidget* now) {
    auto* button = qobject_cast<QPushButton*>(now);
    if (!button || button->window() != w_.window || !FollowsFocus(button->text())) return;
    for (QPushButton* b : w_.window->findChildren<QPushButton*>()) {
        if (FollowsFocus(b->text())) b->setDefault(b == button);
    }
}

bool MainWindowFurniture::eventFilter(QObject* watched, QEvent* event) {
    if (watched == w_.window) {
        // The hide is posted with a zero timer so it runs after the state change is processed, and
        // the condition is checked again then in case the window was restored meanwhile.
        if (event->type() == QEvent::WindowStateChange && w_.window->isMinimized()) {
            // With a tray it lives there, not on the task bar; without one it
            // stays minimised, where the task bar leads back to it.
            QTimer::singleShot(0, w_.window, [this] {
                if (w_.window->isMinimized() && w_.trayAvailable()) {
                    w_.tray->show();
                    w_.window->hide();
                }
            });
        } else if (event->type() == QEvent::Close) {
            // Closing the window runs the exit callback; returning false still lets the close
            // event through.
            exit_();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            // Any release on the window itself resets link colours.
            SetAllLinksBlue();
        }
        return false;
    }
    auto* label = qobject_cast<QLabel*>(watched);
    const QVariant target = watched->property(kLinkTarget);
    // dynamic_cast gives null for non-mouse events, so the branches below see only mouse events.
    const auto* mouse = dynamic_cast<QMouseEvent*>(event);
    // Only left presses and releases on link labels are consumed here; a right press on a link
    // falls through to the menu below.
    if (label && target.isValid() && mouse && mouse->button() == Qt::LeftButton) {
        if (event->type() == QEvent::MouseButtonPress) {
            SetLinkColour(label, kAzure);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            // The press grabbed the mouse: the release comes here wherever it happens.
            SetAllLinksBlue();
            // position() is in label coordinates: releasing after dragging off the label resets
            // the colour without opening the link.
            if (label->rect().contains(mouse->position().toPoint())) {
                opener_.OpenLink(FromQt(target.toString()));
            }
            return true;
        }
    }
    if (mouse && event->type() == QEvent::MouseButtonDblClick && watched == w_.title &&
        mouse->button() == Qt::LeftButton) {
        OpenProgramDirectory();
        return true;
    }
    // The window returned earlier, so this covers the title, version, band, program icon and link
    // labels; the icon shows the help menu, the others the file menu.
    if (mouse && event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::RightButton) {
        QMenu* menu = watched == w_.programIcon ? helpMenu_ : fileMenu_;
        menu->popup(mouse->globalPosition().toPoint());
        return true;
    }
    return false;
}

}  // namespace korva::console::shell
