/*
 * Builds the modal About dialog at a fixed scaled size, centred on the primary screen. The dialog
 * owns a TunePlayer that the picture button toggles. done stops the tune, and both accept and
 * reject end in done, so the tune stops whichever way the dialog closes.
 */
#include "console/shell/about_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "console/shell/dpi.h"
#include "console/shell/icons.h"
#include "console/shell/main_window.h"
#include "console/shell/tune.h"

namespace korva::console::shell {

AboutWindow::AboutWindow(float scale, QWidget* owner) : QDialog(owner) {
    setObjectName("KORVA_GUI_ABOUT");
    setWindowTitle(QStringLiteral("关于 Korva网站服务器"));
    setModal(true);
    // Design pixels go through Scaled with the display scale.
    const auto px = [scale](int v) { return Scaled(v, scale); };
    // Parented to the dialog, so Qt deletes it together with the dialog.
    tune_ = new TunePlayer(this);

    auto* picture = new QToolButton(this);
    picture->setObjectName("AboutPicture");
    picture->setIcon(ProgramIcon());
    picture->setIconSize(QSize(px(64), px(64)));
    picture->setAutoRaise(true);
    picture->setToolTip(QStringLiteral("播放 / 停止"));
    connect(picture, &QToolButton::clicked, tune_, &TunePlayer::Toggle);

    QString heading = QStringLiteral("# 服务管理器");
    // The first "#" in the text is replaced by the product name; the version line below works the
    // same way.
    heading.replace(heading.indexOf(QLatin1Char('#')), 1, QString::fromUtf8(kProductName));
    auto* title = new QLabel(heading, this);
    title->setObjectName("AboutHeading");
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPixelSize(px(14));
    title->setFont(bold);
    QString version = QStringLiteral("主程序版本：#");
    version.replace(version.indexOf(QLatin1Char('#')), 1, QString::fromUtf8(kProductVersion));
    auto* versionLabel = new QLabel(version, this);
    versionLabel->setObjectName("AboutVersion");
    auto* credits = new QLabel(
        QStringLiteral("Korva 的 Linux 移植：插件模块与桌面控制台。\n"
                       "界面基于 Qt 6；HTTP 由 Boost.Beast 解析。\n"
                       "点击左侧图片播放一小段乐曲。"),
        this);
    credits->setObjectName("AboutCredits");
    credits->setWordWrap(true);

    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName("AboutClose");
    close->setDefault(true);
    // accept ends in done, which stops the tune.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(title);
    texts->addWidget(versionLabel);
    texts->addWidget(credits, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);

    // The size is fixed before centring because CentredOrigin is given width() and height().
    setFixedSize(px(380), px(180));
    // With no primary screen, the dialog stays where Qt places it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        const Origin o = CentredOrigin(g.width(), g.height(), width(), height());
        move(g.left() + o.left, g.top() + o.top);
    }
}

void AboutWindow::done(int result) {
    // The tune is stopped before the base call, which hides the dialog and ends a modal exec.
    tune_->Stop();
    QDialog::done(result);
}

}  // namespace korva::console::shell
