/*
 * Builds the global settings tab: three fixed-width number fields, the admin field and three check
 * boxes above a row of plugin buttons and "应用". It keeps no settings of its own: SetForm copies a
 * GlobalSettingsForm into the widgets and Form reads them back. The buttons only emit signals, so
 * applying values or opening plugin files is up to whoever connects to them.
 */
#include "console/shell/global_settings_tab.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/shell/dpi.h"
#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

// Each helper sets an object name, which is what name-based child lookups match.
QLineEdit* Edit(const char* name, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromUtf8(name));
    return e;
}

QCheckBox* Check(const char* name, const char* caption, QWidget* parent) {
    auto* c = new QCheckBox(QString::fromUtf8(caption), parent);
    c->setObjectName(QString::fromUtf8(name));
    return c;
}

QPushButton* Button(const char* name, const char* caption, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}

}  // namespace

GlobalSettingsTab::GlobalSettingsTab(float scale, QWidget* parent) : QWidget(parent) {
    heading_ = new QLabel(QStringLiteral("# 全局设置。"), this);
    heading_->setObjectName("GlobalSettingsHeading");
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);

    maxConn_ = Edit("MaxConn", this);
    pluginBufferSize_ = Edit("PluginBufferSize", this);
    limitPost_ = Edit("LimitPOST", this);
    serverAdmin_ = Edit("ServerAdmin", this);
    // Only the three numeric fields get the fixed width of 80 scaled units; the admin field
    // stretches across its row.
    for (QLineEdit* e : {maxConn_, pluginBufferSize_, limitPost_})
        e->setFixedWidth(Scaled(80, scale));
    directoryListing_ = Check("DirectoryListing", "目录列表", this);
    writeAccessLog_ = Check("WriteAccessLog", "记录访问", this);
    enableGzip_ = Check("EnableGZIP", "开启压缩", this);

    // Column 2 holds only the second row's "KB", leaving a gap before the plugin buffer field in
    // row 0; the stretch in column 6 keeps the used columns packed to the left.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(Scaled(6, scale));
    grid->setVerticalSpacing(Scaled(6, scale));
    grid->addWidget(new QLabel(QStringLiteral("最大连接"), this), 0, 0);
    grid->addWidget(maxConn_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("插件缓冲大小"), this), 0, 3);
    grid->addWidget(pluginBufferSize_, 0, 4);
    grid->addWidget(new QLabel(QStringLiteral("KB"), this), 0, 5);
    grid->addWidget(new QLabel(QStringLiteral("限制POST大小"), this), 1, 0);
    grid->addWidget(limitPost_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("KB"), this), 1, 2);
    grid->setColumnStretch(6, 1);

    auto* checks = new QHBoxLayout;
    checks->addWidget(directoryListing_);
    checks->addWidget(writeAccessLog_);
    checks->addWidget(enableGzip_);
    checks->addStretch();

    auto* admin = new QHBoxLayout;
    admin->addWidget(new QLabel(QStringLiteral("管理员信息(SERVER_ADMIN): "), this));
    admin->addWidget(serverAdmin_, 1);

    auto* isapi = Button("szISAPI", "设置 ISAPI", this);
    auto* fpm = Button("szFPM", "设置 FastCGI", this);
    auto* rewrite = Button("szURLRewrite", "URL重写规则", this);
    // The caption "应用" is what SetButtonIcons and the focus-driven default button match, so
    // renaming it drops both.
    auto* apply = Button("应用", "应用", this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(isapi);
    buttons->addWidget(fpm);
    buttons->addWidget(rewrite);
    buttons->addStretch();
    buttons->addWidget(apply);

    auto* layout = new QVBoxLayout(this);
    const int m = Scaled(8, scale);
    layout->setContentsMargins(m, m, m, m);
    layout->setSpacing(Scaled(6, scale));
    layout->addWidget(heading_);
    layout->addLayout(grid);
    layout->addLayout(checks);
    layout->addLayout(admin);
    // This stretch pins the button row to the bottom of the tab.
    layout->addStretch();
    layout->addLayout(buttons);

    // Apply only signals, with no arguments; each plugin button emits its own PluginIni value.
    connect(apply, &QPushButton::clicked, this, &GlobalSettingsTab::ApplyRequested);
    connect(isapi, &QPushButton::clicked, this,
            [this] { emit OpenPluginIniRequested(config::PluginIni::Isapi); });
    connect(fpm, &QPushButton::clicked, this,
            [this] { emit OpenPluginIniRequested(config::PluginIni::FastCgi); });
    connect(rewrite, &QPushButton::clicked, this,
            [this] { emit OpenPluginIniRequested(config::PluginIni::Rewrite); });
}

// Texts pass through as typed, empty or non-numeric included; nothing is checked here.
config::GlobalSettingsForm GlobalSettingsTab::Form() const {
    config::GlobalSettingsForm f;
    f.maxConn = FromQt(maxConn_->text());
    f.pluginBufferSize = FromQt(pluginBufferSize_->text());
    f.serverAdmin = FromQt(serverAdmin_->text());
    f.limitPost = FromQt(limitPost_->text());
    f.directoryListing = directoryListing_->isChecked();
    f.writeAccessLog = writeAccessLog_->isChecked();
    f.enableGzip = enableGzip_->isChecked();
    return f;
}

// Every field is copied one to one, so Form right after SetForm returns the same values.
void GlobalSettingsTab::SetForm(const config::GlobalSettingsForm& f) {
    maxConn_->setText(ToQt(f.maxConn));
    pluginBufferSize_->setText(ToQt(f.pluginBufferSize));
    serverAdmin_->setText(ToQt(f.serverAdmin));
    limitPost_->setText(ToQt(f.limitPost));
    directoryListing_->setChecked(f.directoryListing);
    writeAccessLog_->setChecked(f.writeAccessLog);
    enableGzip_->setChecked(f.enableGzip);
}

}  // namespace korva::console::shell
