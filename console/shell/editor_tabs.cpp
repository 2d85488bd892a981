/*
 * Builds the site, certificate, mapping and plugin editor tabs and their modal dialogs on top of
 * the config stores passed in by reference. Buttons, double clicks and per-list context menus call
 * into those stores. Each store's onRowsChanged callback is pointed at a tab's Redraw, which
 * clears the list and refills it from the store's rows in order. The site and mapping editors hand
 * a copied form back to a config save call and close only when it returns EditorOutcome::Close.
 * The new-site wizard mirrors the step, caption and summary of a config::NewSiteWizard. The
 * helpers at the top build report lists, buttons and line edits, and size and centre dialogs from
 * their 96-DPI designs.
 */
#include "console/shell/editor_tabs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/shell/dpi.h"
#include "console/shell/icons.h"
#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

// Shorthand so std::string and string_view values convert to QString in one short call.
QString Q(std::string_view s) { return ToQt(s); }

// Builds a flat, single-selection report list whose column widths are 96-DPI designs multiplied by
// the scale; 90 at scale 1.5 becomes 135. The custom context menu policy makes a right click emit
// customContextMenuRequested, which each tab connects to a menu of its own.
QTreeWidget* ReportList(const char* name, const QStringList& headers, const QList<int>& widths,
                        float scale, QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QString::fromUtf8(name));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setHeaderLabels(headers);
    for (int i = 0; i < widths.size(); ++i) list->setColumnWidth(i, Scaled(widths[i], scale));
    return list;
}

// Gives a row only when the current item is also selected, since Qt can keep a current item after
// its selection is cleared. The index is the top-level position, which matches the store's row
// order because each Redraw appends rows in that order.
std::optional<std::size_t> Selected(const QTreeWidget* list) {
    QTreeWidgetItem* item = list->currentItem();
    if (!item || !item->isSelected()) return std::nullopt;
    return static_cast<std::size_t>(list->indexOfTopLevelItem(item));
}

// Columns is anything iterable that yields std::string: a plugin row, a columns vector or a
// two-element array. The item is appended last, so its index equals the row's position.
template <typename Columns>
QTreeWidgetItem* AddRow(QTreeWidget* list, const Columns& columns) {
    QStringList texts;
    for (const std::string& c : columns) texts << Q(c);
    auto* item = new QTreeWidgetItem(texts);
    list->addTopLevelItem(item);
    return item;
}

QPushButton* Button(const char* name, const char* caption, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}

QLineEdit* Edit(const char* name, QWidget* parent, const QString& text = {}) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(QString::fromUtf8(name));
    return e;
}

// Lays a dialog out at its designed size and centres it on the screen.
void ScaleAndCentre(QDialog* dialog, int width, float scale) {
    // Modal first, then the minimum width from the design, then adjustSize picks the height from
    // the content.
    dialog->setModal(true);
    dialog->setMinimumWidth(Scaled(width, scale));
    dialog->adjustSize();
    // The offset is added to the screen's own left and top, so a 480-wide dialog on a 1920-wide
    // screen starting at x=1920 lands at 1920+720=2640. When the dialog has no screen it stays
    // where it is.
    if (const QScreen* screen = dialog->screen()) {
        const QRect g = screen->geometry();
        const Origin o = CentredOrigin(g.width(), g.height(), dialog->width(), dialog->height());
        dialog->move(g.left() + o.left, g.top() + o.top);
    }
}

// Tab goes through `chain` in this order, as the widgets read on screen.
void SetTabOrder(std::initializer_list<QWidget*> chain) {
    // Links each widget to the one before it, so a chain of one widget changes nothing.
    QWidget* previous = nullptr;
    for (QWidget* w : chain) {
        if (previous) QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

}  // namespace

// --- 插件管理 ---------------------------------------------------------------

PluginsTab::PluginsTab(config::PluginManager& manager, float scale, QWidget* parent)
    : QWidget(parent), manager_(manager), scale_(scale) {
    // The header order fixes the row columns that ShowInformation reads: 0 is the plugin, 2 the
    // version, 3 the author and 4 the description.
    list_ = ReportList("PluginList", {"插件", "映射名称", "版本", "作者", "简介", "文件路径"},
                       {90, 70, 50, 70, 150, 200}, scale, this);
    auto* add = Button("添加插件", "添加", this);
    auto* disable = Button("禁用插件", "删除", this);
    auto* center = new QLabel(QStringLiteral("在线插件中心"), this);
    center->setObjectName("PluginCenterLink");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(center);
    buttons->addStretch();
    buttons->addWidget(add);
    buttons->addWidget(disable);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);

    // Both calls go straight to the manager; Disable receives nullopt when nothing is selected, so
    // the manager decides what an empty selection means.
    connect(add, &QPushButton::clicked, this, [this] { manager_.Add(); });
    connect(disable, &QPushButton::clicked, this, [this] { manager_.Disable(Selected(list_)); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (Selected(list_)) ShowInformation();
    });
    // The menu is built anew on each right click. With no selection, properties and its separator
    // are hidden, leaving only refresh. exec blocks and returns nullptr when the menu is
    // dismissed, which matches neither action.
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(QStringLiteral("插件管理(&P)"), this);
        const bool selected = Selected(list_).has_value();
        QAction* info = menu.addAction(QStringLiteral("插件属性...(&P)"));
        QAction* separator = menu.addSeparator();
        QAction* refresh = menu.addAction(QStringLiteral("刷新插件...(&R)"));
        info->setVisible(selected);
        separator->setVisible(selected);
        QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
        if (chosen == info) ShowInformation();
        if (chosen == refresh) manager_.Load();
    });
    // The constructor draws no rows itself; the list fills when the manager calls onRowsChanged,
    // and every call rebuilds it.
    manager_.onRowsChanged = [this] { Redraw(); };
}

void PluginsTab::Redraw() {
    // Clearing drops the current item and the selection, so after a redraw nothing is selected.
    list_->clear();
    const std::size_t records = manager_.Records().size();
    // Rows past the count of records are placeholder or failure rows. For example, with 2 records
    // and 3 rows, rows 0 and 1 get the icon and row 2 does not; with 0 records, no row does.
    for (const config::PluginRow& row : manager_.Rows()) {
        QTreeWidgetItem* item = AddRow(list_, row);
        // Placeholder and failure rows stand for no plugin: no icon.
        if (records > 0 && static_cast<std::size_t>(list_->indexOfTopLevelItem(item)) < records)
            item->setIcon(0, PluginIcon());
    }
}

void PluginsTab::ShowInformation() {
    const auto at = Selected(list_);
    // The index comes from the list but indexes Rows(), so it is checked against Rows().size()
    // before use.
    if (!at || *at >= manager_.Rows().size()) return;
    // Parented to the top-level window and run with exec, so the tab waits until the dialog is
    // closed.
    PluginInfoDialog dialog(manager_.Rows()[*at], scale_, window());
    dialog.exec();
}

PluginInfoDialog::PluginInfoDialog(const config::PluginRow& row, float scale, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("插件信息"));
    auto* icon = new QLabel(this);
    // The icon is 32 pixels at 96 DPI, so 48 at scale 1.5.
    icon->setPixmap(ProgramIcon().pixmap(Scaled(32, scale), Scaled(32, scale)));
    auto* name = new QLabel(Q(row[0]), this);
    name->setObjectName("PluginName");
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    // Each '#' in the caption template is replaced with the row's text, giving a caption such as
    // "版本: 1.2".
    auto* version = new QLabel(QStringLiteral("版本: #").replace('#', Q(row[2])), this);
    version->setObjectName("PluginVersion");
    auto* author = new QLabel(QStringLiteral("作者: #").replace('#', Q(row[3])), this);
    author->setObjectName("PluginAuthor");
    auto* description = new QPlainTextEdit(Q(row[4]), this);
    description->setObjectName("插件介绍");
    description->setReadOnly(true);
    auto* ok = Button("OK", "确定(&O)", this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* head = new QGridLayout;
    // The icon spans the three text rows on the left, and column 1 takes all extra width.
    head->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    head->addWidget(name, 0, 1);
    head->addWidget(version, 1, 1);
    head->addWidget(author, 2, 1);
    head->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(head);
    layout->addWidget(description);
    layout->addWidget(ok, 0, Qt::AlignRight);
    ScaleAndCentre(this, 320, scale);
}

// --- SSL 证书 ----------------------------------------------------------------

CertificatesTab::CertificatesTab(config::CertificateManager& manager, float scale, QWidget* parent)
    : QWidget(parent), manager_(manager) {
    // The columns are laid out in the same order as config::CertificateRow::columns, which Redraw
    // copies in as they are.
    list_ = ReportList("CertificateList", {"证书名称", "文件", "CA 证书文件", "私钥文件", "密码"},
                       {90, 120, 120, 120, 70}, scale, this);
    auto* add = Button("添加证书", "添加", this);
    auto* remove = Button("删除证书", "删除", this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(remove);
    buttons->addWidget(add);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, [this] { manager_.Add(); });
    // Delete receives nullopt when nothing is selected, and the manager handles that case.
    connect(remove, &QPushButton::clicked, this, [this] { manager_.Delete(Selected(list_)); });
    // Delete and its separator appear only with a selection; add is always offered.
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(QStringLiteral("SSL"), this);
        const bool selected = Selected(list_).has_value();
        QAction* remove = menu.addAction(QStringLiteral("删除此SSL证书(&D)..."));
        QAction* separator = menu.addSeparator();
        QAction* add = menu.addAction(QStringLiteral("添加SSL证书(&N)..."));
        remove->setVisible(selected);
        separator->setVisible(selected);
        QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
        if (chosen == remove) manager_.Delete(Selected(list_));
        if (chosen == add) manager_.Add();
    });
    manager_.onRowsChanged = [this] { Redraw(); };
}

// Rows flagged placeholder stand for no certificate and get no icon.
void CertificatesTab::Redraw() {
    list_->clear();
    for (const config::CertificateRow& row : manager_.Rows()) {
        QTreeWidgetItem* item = AddRow(list_, row.columns);
        if (!row.placeholder) item->setIcon(0, CertificateIcon());
    }
}

// --- 站点列表 ----------------------------------------------------------------

SitesTab::SitesTab(config::SiteList& sites, const config::CertificateManager& certificates,
                   const EditorContext& context, QWidget* parent)
    : QWidget(parent), sites_(sites), certificates_(certificates), context_(context) {
    // The eight header captions match the order of config::SiteRow::columns, which Redraw copies
    // in as they are.
    list_ = ReportList(
        "SiteList",
        {"名称", "域名", "监听IP", "端口", "站点目录", "默认文档", "允许插件", "绑定证书"},
        {80, 100, 70, 45, 120, 120, 60, 70}, context.scale, this);
    auto* add = Button("添加", "添加", this);
    auto* edit = Button("编辑", "编辑", this);
    auto* remove = Button("删除", "删除", this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(add);
    buttons->addWidget(edit);
    buttons->addWidget(remove);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, &SitesTab::AddSite);
    connect(edit, &QPushButton::clicked, this, &SitesTab::Edit);
    connect(remove, &QPushButton::clicked, this, [this] { sites_.Delete(Selected(list_)); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (Selected(list_)) Edit();
    });
    // Add is shown only when nothing is selected, while edit and remove stay visible but are
    // greyed out without a selection. Refresh reloads the site store.
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(QStringLiteral("虚拟主机(&V)"), this);
        const bool selected = Selected(list_).has_value();
        QAction* add = menu.addAction(QStringLiteral("新建网站...(&N)"));
        QAction* edit = menu.addAction(QStringLiteral("编辑网站...(&E)"));
        QAction* remove = menu.addAction(QStringLiteral("删除网站...(&D)"));
        menu.addSeparator();
        QAction* refresh = menu.addAction(QStringLiteral("刷新(&R)"));
        add->setVisible(!selected);
        edit->setEnabled(selected);
        remove->setEnabled(selected);
        QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
        if (chosen == add) AddSite();
        if (chosen == edit) Edit();
        if (chosen == remove) sites_.Delete(Selected(list_));
        if (chosen == refresh) sites_.Load();
    });
    sites_.onRowsChanged = [this] { Redraw(); };
}

void SitesTab::Redraw() {
    list_->clear();
    for (const config::SiteRow& row : sites_.Rows()) {
        QTreeWidgetItem* item = AddRow(list_, row.columns);
        // Sites with SSL get a separate icon, and placeholder rows get none.
        if (!row.placeholder) item->setIcon(0, row.ssl ? SslSiteIcon() : SiteIcon());
    }
}

void SitesTab::Edit() {
    // BeginEdit gets the selection and the current certificate records so the form can offer them.
    // An empty result means there is nothing to edit, and no dialog opens.
    const auto form = sites_.BeginEdit(Selected(list_), certificates_.Records());
    if (!form) return;
    SiteEditorDialog editor(*form, context_, window());
    editor.exec();
    // Reloads after the dialog closes, whether it saved or was cancelled.
    sites_.Load();
}

void SitesTab::AddSite() {
    // The list is disabled while the modal wizard runs and is enabled again before the reload. The
    // wizard receives a copy of the current rows.
    list_->setEnabled(false);
    NewSiteWizardDialog wizard(sites_.Rows(), context_, window());
    wizard.exec();
    list_->setEnabled(true);
    sites_.Load();
}

SiteEditorDialog::SiteEditorDialog(const config::SiteEditorForm& form, const EditorContext& context,
                                   QWidget* parent)
    : QDialog(parent), form_(form), context_(context) {
    setObjectName("KORVA_GUI_A_E_VHOST");
    setWindowTitle(QStringLiteral("编辑网站..."));
    name_ = Edit("网站名称", this, Q(form.name));
    domain_ = Edit("网站域名", this, Q(form.domain));
    ip_ = Edit("IP", this, Q(form.ip));
    port_ = Edit("端口", this, Q(form.port));
    docRoot_ = Edit("站点目录", this, Q(form.docRoot));
    defaultPages_ = Edit("默认文档", this, Q(form.defaultPages));
    auto* browse = Button("浏览目录", "浏览目录", this);
    // The certificate combo is filled from the form's list and is enabled only while SSL is
    // checked.
    ssl_ = new QCheckBox(QStringLiteral("启用"), this);
    ssl_->setObjectName("启用SSL");
    ssl_->setChecked(form.ssl);
    certificate_ = new QComboBox(this);
    certificate_->setObjectName("SSL证书");
    for (const std::string& c : form.certificates) certificate_->addItem(Q(c));
    certificate_->setCurrentIndex(form.certificate);
    certificate_->setEnabled(form.ssl);
    allowPlugins_ = new QCheckBox(QStringLiteral("允许插件扩展(不影响插件事件)"), this);
    allowPlugins_->setObjectName("选择框1");
    allowPlugins_->setChecked(form.allowPlugins);
    auto* save = Button("Save", "保存(&S)", this);
    auto* cancel = Button("Cancel", "取消(&C)", this);
    // Enter in a field saves; left to itself Qt would pick "浏览目录".
    save->setDefault(true);

    auto* grid = new QGridLayout;
    int r = 0;
    // Label in column 0; the field spans columns 1 and 2 unless an extra widget takes column 2.
    const auto row = [&](const char* label, QWidget* w, QWidget* extra = nullptr) {
        grid->addWidget(new QLabel(QString::fromUtf8(label), this), r, 0);
        grid->addWidget(w, r, 1, 1, extra ? 1 : 2);
        if (extra) grid->addWidget(extra, r, 2);
        ++r;
    };
    row("网站名称：", name_);
    row("域名(支持通配符)：", domain_);
    row("绑定IP(支持IPv6)：", ip_);
    row("端口：", port_);
    row("站点目录：", docRoot_, browse);
    row("默认文档：用 \",\" 分割", defaultPages_);
    row("启用 SSL：", ssl_, certificate_);
    row("插      件：", allowPlugins_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // Checking SSL selects the row's own certificate again through CertificateIndex. Unchecking
    // only disables the combo and leaves its index as it was.
    connect(ssl_, &QCheckBox::toggled, this, [this](bool on) {
        certificate_->setEnabled(on);
        if (on)
            certificate_->setCurrentIndex(
                config::CertificateIndex(form_.certificates, form_.rowCertificate));
    });
    connect(browse, &QPushButton::clicked, this, [this] {
        const std::string folder =
            context_.ui->PickFolder("请选择一个目录作为网站的主目录。", context_.root.dir);
        // PickFolder gives an empty string when no folder is chosen, and then the typed path is
        // kept.
        if (!folder.empty()) docRoot_->setText(Q(folder));
    });
    connect(save, &QPushButton::clicked, this, &SiteEditorDialog::Save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Tab follows reading order: browse comes right after the doc root, and the certificate combo
    // right after the SSL box.
    SetTabOrder({name_, domain_, ip_, port_, docRoot_, browse, defaultPages_, ssl_, certificate_,
                 allowPlugins_, save, cancel});
    ScaleAndCentre(this, 380, context.scale);
}

config::SiteEditorForm SiteEditorDialog::Form() const {
    // Starting from a copy of form_ carries over what the dialog doesn't show, such as the
    // certificate list and the row's certificate. currentIndex is -1 when the combo is empty.
    config::SiteEditorForm f = form_;
    f.name = FromQt(name_->text());
    f.domain = FromQt(domain_->text());
    f.ip = FromQt(ip_->text());
    f.port = FromQt(port_->text());
    f.docRoot = FromQt(docRoot_->text());
    f.defaultPages = FromQt(defaultPages_->text());
    f.ssl = ssl_->isChecked();
    f.certificate = certificate_->currentIndex();
    f.allowPlugins = allowPlugins_->isChecked();
    return f;
}

void SiteEditorDialog::Save() {
    // SaveSite validates and reports. Any outcome other than Close keeps the dialog open with the
    // user's entries intact.
    if (config::SaveSite(context_.root, Form(), *context_.ui, *context_.service) ==
        config::EditorOutcome::Close) {
        accept();
    }
}

// --- 新建网站向导 ------------------------------------------------------------

NewSiteWizardDialog::NewSiteWizardDialog(std::vector<config::SiteRow> rows,
                                         const EditorContext& context, QWidget* parent)
    : QDialog(parent),
      context_(context),
      wizard_(context.root, std::move(rows), *context.ui, *context.service) {
    // wizard_ is built in the initializer list from the root, the row copies, the UI and the
    // service. Its fields seed every widget below.
    setObjectName("AFX_KORVA_NEWSITE_WIZARD");
    setWindowTitle(QStringLiteral("新建网站向导"));
    const config::NewSiteWizard::Fields& f = wizard_.fields;

    // Three panels: welcome, the five step pages sharing one header, and the finish summary.
    panels_ = new QStackedWidget(this);
    auto* welcome = new QWidget;
    {
        auto* picture = new QLabel(welcome);
        picture->setPixmap(
            ProgramIcon().pixmap(Scaled(48, context.scale), Scaled(48, context.scale)));
        auto* heading = new QLabel(QStringLiteral("欢迎使用新建网站向导"), welcome);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        auto* text = new QLabel(QStringLiteral("这个向导将会帮助你使用#创建一个新的网站。")
                                    .replace('#', QStringLiteral("Korva网站服务器")),
                                welcome);
        text->setWordWrap(true);
        auto* column = new QVBoxLayout;
        column->addWidget(heading);
        column->addWidget(text);
        column->addStretch();
        column->addWidget(new QLabel(QStringLiteral("要继续，请单击下一步。"), welcome));
        auto* layout = new QHBoxLayout(welcome);
        layout->addWidget(picture, 0, Qt::AlignTop);
        layout->addLayout(column, 1);
    }
    auto* main = new QWidget;
    {
        stepTitle_ = new QLabel(main);
        stepTitle_->setObjectName("向导步骤标题");
        QFont bold = stepTitle_->font();
        bold.setBold(true);
        stepTitle_->setFont(bold);
        stepDescription_ = new QLabel(main);
        stepDescription_->setObjectName("向导步骤说明");
        auto* picture = new QLabel(main);
        picture->setPixmap(
            ProgramIcon().pixmap(Scaled(32, context.scale), Scaled(32, context.scale)));
        auto* header = new QGridLayout;
        header->addWidget(stepTitle_, 0, 0);
        header->addWidget(stepDescription_, 1, 0);
        header->addWidget(picture, 0, 1, 2, 1);
        header->setColumnStretch(0, 1);

        pages_ = new QStackedWidget(main);
        // Each call appends one page to pages_, so call order is step order: pages 0 to 4 are
        // steps 1 to 5. The help label is returned rather than added, so the caller can place the
        // fields between the prompt and the help.
        const auto page = [&](const char* name, const char* prompt, const char* help) {
            auto* p = new QWidget;
            p->setObjectName(QString::fromUtf8(name));
            auto* l = new QVBoxLayout(p);
            auto* promptLabel = new QLabel(QString::fromUtf8(prompt), p);
            promptLabel->setWordWrap(true);
            l->addWidget(promptLabel);
            pages_->addWidget(p);
            if (help) {
                auto* h = new QLabel(DisplayText(help), p);
                h->setWordWrap(true);
                h->setObjectName(QString::fromUtf8(name) + "Help");
                return std::pair<QVBoxLayout*, QLabel*>{l, h};
            }
            return std::pair<QVBoxLayout*, QLabel*>{l, nullptr};
        };
        auto [l1, h1] =
            page("输入站点名称", "请输入站点的好记的备注名称。",
                 "该名称方便您区别不同的网站。\r\n\r\n例如：我的个人网站、本机网站、WordPress站点");
        // parentWidget of the page's layout is the page itself, so each field is owned by its
        // page.
        name_ = Edit("站点名字", l1->parentWidget(), Q(f.name));
        l1->addWidget(name_);
        l1->addWidget(h1);
        l1->addStretch();

        // Step 2 holds three fields (domain, IP and port), but only the domain field takes the
        // focus on arrival.
        auto [l2, h2] = page("输入域名", "请输入新站点的域名（可使用通配符 \"*\" 和 \"?\"）。",
                             "0.0.0.0 绑定本机所有 IPv4 地址，:: 绑定所有 IPv6 地址。"
                             "使用 80（普通）或 443（SSL）以外的端口时，访问地址中需要带上端口号。"
                             "SSL 可以在安装证书后通过编辑网站来设置。");
        domain_ = Edit("站点域名", l2->parentWidget(), Q(f.domain));
        ip_ = Edit("IP", l2->parentWidget(), Q(f.ip));
        port_ = Edit("编辑框1", l2->parentWidget(), Q(f.port));
        auto* address = new QHBoxLayout;
        address->addWidget(new QLabel(QStringLiteral("绑定IP(支持IPv6)："), l2->parentWidget()));
        address->addWidget(ip_, 1);
        address->addWidget(new QLabel(QStringLiteral("端口："), l2->parentWidget()));
        address->addWidget(port_);
        l2->addWidget(domain_);
        l2->addLayout(address);
        l2->addWidget(h2);
        l2->addStretch();

        auto [l3, h3] =
            page("输入路径", "请选择网站的主目录。",
                 "网站的文件放在主目录中。目录末尾不要加 \"/\"，也不要使用根目录。"
                 "例如主目录中的 about.html 可以通过 http://域名:端口/about.html 访问。");
        docRoot_ = Edit("网站目录", l3->parentWidget(), Q(f.docRoot));
        auto* browse = Button("浏览文件夹", "浏览文件夹", l3->parentWidget());
        auto* dir = new QHBoxLayout;
        dir->addWidget(docRoot_, 1);
        dir->addWidget(browse);
        l3->addLayout(dir);
        l3->addWidget(h3);
        l3->addStretch();
        // Same folder picker as the site editor; an empty result leaves the typed path alone.
        connect(browse, &QPushButton::clicked, this, [this] {
            const std::string folder =
                context_.ui->PickFolder("请选择一个目录作为网站的主目录。", context_.root.dir);
            if (!folder.empty()) docRoot_->setText(Q(folder));
        });

        auto [l4, h4] = page("输入默认页面", "请输入默认页面。（多个默认页面使用“,”分割）",
                             "当访问的地址没有指定文件名时，将按顺序尝试这些默认页面。");
        defaultPages_ = Edit("默认页面", l4->parentWidget(), Q(f.defaultPages));
        l4->addWidget(defaultPages_);
        l4->addWidget(h4);
        l4->addStretch();

        auto [l5, h5] =
            page("输入执行权限", "请选择是否允许该网站使用插件。",
                 "如果您的网站的某些文件需要使用插件处理（例如 PHP），请启用插件支持。");
        allowPlugins_ = new QCheckBox(QStringLiteral("允许插件"), l5->parentWidget());
        allowPlugins_->setObjectName("允许插件");
        l5->addWidget(allowPlugins_);
        l5->addWidget(h5);
        l5->addStretch();

        auto* layout = new QVBoxLayout(main);
        layout->addLayout(header);
        auto* line = new QFrame(main);
        line->setFrameShape(QFrame::HLine);
        layout->addWidget(line);
        layout->addWidget(pages_, 1);
    }
    auto* finish = new QWidget;
    {
        auto* picture = new QLabel(finish);
        picture->setPixmap(
            ProgramIcon().pixmap(Scaled(48, context.scale), Scaled(48, context.scale)));
        auto* heading = new QLabel(QStringLiteral("正在完成新建网站向导"), finish);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        summary_ = new QPlainTextEdit(finish);
        summary_->setObjectName("编辑框5");
        summary_->setReadOnly(true);
        auto* column = new QVBoxLayout;
        column->addWidget(heading);
        column->addWidget(new QLabel(
            DisplayText("恭喜您！您的网站即将创建成功。\r\n\r\n以下是您的网站配置信息总览："),
            finish));
        column->addWidget(summary_, 1);
        column->addWidget(
            new QLabel(ShownMnemonics(QStringLiteral("要保存配置，请单击“完成(&F)”。")), finish));
        auto* layout = new QHBoxLayout(finish);
        layout->addWidget(picture, 0, Qt::AlignTop);
        layout->addLayout(column, 1);
    }
    // This order fixes panel indices 0, 1 and 2, which Show relies on.
    panels_->addWidget(welcome);
    panels_->addWidget(main);
    panels_->addWidget(finish);

    back_ = Button("后退", "< 上一步(&B)", this);
    next_ = Button("下一步", "下一步(&N) >", this);
    auto* cancel = Button("取消", "取消(&C)", this);
    // Enter in a field goes on; left to itself Qt would pick a button that
    // happens to follow the field, "取消(&C)" among them.
    next_->setDefault(true);
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panels_, 1);
    layout->addWidget(separator);
    layout->addLayout(buttons);

    connect(next_, &QPushButton::clicked, this, &NewSiteWizardDialog::Next);
    connect(back_, &QPushButton::clicked, this, &NewSiteWizardDialog::Back);
    connect(cancel, &QPushButton::clicked, this, &NewSiteWizardDialog::reject);
    // At scale 1.5 this gives a minimum of 450 by 690 before adjustSize.
    setMinimumHeight(Scaled(300, context.scale));
    ScaleAndCentre(this, 460, context.scale);
    // Draws the wizard's starting step before the caller runs exec.
    Show();
}

// Copies every field on each call, whatever the step, so edits on earlier pages reach the wizard
// too.
void NewSiteWizardDialog::ToFields() {
    config::NewSiteWizard::Fields& f = wizard_.fields;
    f.name = FromQt(name_->text());
    f.domain = FromQt(domain_->text());
    f.ip = FromQt(ip_->text());
    f.port = FromQt(port_->text());
    f.docRoot = FromQt(docRoot_->text());
    f.defaultPages = FromQt(defaultPages_->text());
    f.allowPlugins = allowPlugins_->isChecked();
}

void NewSiteWizardDialog::Show() {
    const int step = wizard_.Step();
    // Step 0 shows panel 0, kFinish shows panel 2, and every other step shows panel 1.
    panels_->setCurrentIndex(step == 0 ? 0 : step == config::NewSiteWizard::kFinish ? 2 : 1);
    back_->setVisible(wizard_.BackVisible());
    back_->setEnabled(wizard_.BackVisible());
    next_->setText(Q(wizard_.NextCaption()));
    // The summary is regenerated each time the finish step is shown, so it reflects the fields at
    // that moment.
    if (step == config::NewSiteWizard::kFinish)
        summary_->setPlainText(DisplayText(wizard_.Summary()));
    // Steps 1 to 5 map to pages 0 to 4, and the focus array follows the same order. For example,
    // step 3 shows pages_ index 2, the home folder page, and focuses docRoot_. Any other step
    // focuses the next button instead.
    if (step >= 1 && step <= 5) {
        const auto header = config::NewSiteWizard::Header(step);
        stepTitle_->setText(Q(header.title));
        stepDescription_->setText(Q(header.description));
        pages_->setCurrentIndex(step - 1);
        QWidget* focus[] = {name_, domain_, docRoot_, defaultPages_, allowPlugins_};
        focus[step - 1]->setFocus();
    } else {
        next_->setFocus();
    }
}

void NewSiteWizardDialog::Next() {
    // Fields are copied before wizard_.Next so it works on what is on screen now.
    ToFields();
    if (wizard_.Next() == config::NewSiteWizard::Result::Finished) {
        accept();
        return;
    }
    // Redraws whichever step the wizard now reports, whether or not it moved.
    Show();
}

void NewSiteWizardDialog::Back() {
    // Back copies no fields, but the widgets keep their text, so nothing typed is lost.
    wizard_.Back();
    Show();
}

void NewSiteWizardDialog::reject() {
    // Also reached by Escape, which QDialog routes through reject, and by the close box. The
    // dialog stays open unless ConfirmCancel returns true.
    if (wizard_.ConfirmCancel()) QDialog::reject();
}

void NewSiteWizardDialog::closeEvent(QCloseEvent* event) {
    // The close box asks like "取消(&C)" and never closes the window by itself.
    event->ignore();
    reject();
}

// --- 映射管理 ----------------------------------------------------------------

MappingsTab::MappingsTab(config::MimeMappings& mime, config::ModuleMappings& modules,
                         const config::PluginManager& plugins, const EditorContext& context,
                         QWidget* parent)
    : QWidget(parent), mime_(mime), modules_(modules), plugins_(plugins), context_(context) {
    // Builds one group box holding a two-column list with + and - buttons. The list pointer is
    // written out through the last parameter, so mimeList_ and moduleList_ are set before the
    // connects below use them.
    const auto group = [&](const char* title, const char* listName, const char* secondColumn,
                           const char* addName, const char* removeName, QTreeWidget** list) {
        auto* box = new QGroupBox(QString::fromUtf8(title), this);
        *list = ReportList(listName, {"扩展名", QString::fromUtf8(secondColumn)}, {60, 120},
                           context.scale, box);
        auto* add = Button(addName, "+", box);
        auto* remove = Button(removeName, "-", box);
        // Both buttons are 24 pixels wide at 96 DPI, so 36 at scale 1.5.
        for (QPushButton* b : {add, remove}) b->setFixedWidth(Scaled(24, context.scale));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(add);
        buttons->addWidget(remove);
        auto* layout = new QVBoxLayout(box);
        layout->addWidget(*list);
        layout->addLayout(buttons);
        return std::tuple{box, add, remove};
    };
    auto [mimeBox, addMime, removeMime] =
        group("MIME 映射", "MimeList", "MIME 类型", "增加MIME映射", "删除MIME映射", &mimeList_);
    auto [moduleBox, addModule, removeModule] = group("模块映射", "ModuleMapList", "插件映射名称",
                                                      "增加模块映射", "删除模块映射", &moduleList_);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(mimeBox);
    layout->addWidget(moduleBox);

    connect(addMime, &QPushButton::clicked, this, [this] { EditMime(false); });
    connect(removeMime, &QPushButton::clicked, this, [this] { mime_.Delete(Selected(mimeList_)); });
    connect(addModule, &QPushButton::clicked, this, [this] { EditModule(false); });
    connect(removeModule, &QPushButton::clicked, this,
            [this] { modules_.Delete(Selected(moduleList_)); });
    connect(mimeList_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (Selected(mimeList_)) EditMime(true);
    });
    connect(moduleList_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (Selected(moduleList_)) EditModule(true);
    });
    // Shares one context menu between the two lists. The callbacks are copied into the
    // connection's lambda, so they live as long as the connection does.
    const auto menu = [this](QTreeWidget* list, const char* title, const char* newItem,
                             std::function<void(bool)> edit, std::function<void()> remove,
                             std::function<void()> refresh) {
        connect(list, &QWidget::customContextMenuRequested, this, [=, this](const QPoint& at) {
            QMenu m(QString::fromUtf8(title), this);
            const bool selected = Selected(list).has_value();
            QAction* editAction = m.addAction(QStringLiteral("编辑此映射(&E)..."));
            QAction* removeAction = m.addAction(QStringLiteral("删除此映射(&D)..."));
            QAction* newAction = m.addAction(QString::fromUtf8(newItem));
            m.addSeparator();
            QAction* refreshAction = m.addAction(QStringLiteral("刷新...(&R)"));
            // Edit and remove need a selection; new and refresh are always shown.
            editAction->setVisible(selected);
            removeAction->setVisible(selected);
            QAction* chosen = m.exec(list->viewport()->mapToGlobal(at));
            if (chosen == editAction) edit(true);
            if (chosen == removeAction) remove();
            if (chosen == newAction) edit(false);
            if (chosen == refreshAction) refresh();
        });
    };
    menu(
        mimeList_, "MIME映射", "新建MIME映射(&N)...", [this](bool e) { EditMime(e); },
        [this] { mime_.Delete(Selected(mimeList_)); }, [this] { mime_.Load(); });
    menu(
        moduleList_, "模块映射", "新建模块映射(&N)...", [this](bool e) { EditModule(e); },
        [this] { modules_.Delete(Selected(moduleList_)); }, [this] { modules_.Load(); });
    // Each store redraws only its own list.
    mime_.onRowsChanged = [this] { RedrawMime(); };
    modules_.onRowsChanged = [this] { RedrawModules(); };
}

void MappingsTab::RedrawMime() {
    mimeList_->clear();
    // Two columns per entry: the extension and the MIME type.
    for (const config::MimeMapping& m : mime_.Entries())
        AddRow(mimeList_, std::array<std::string, 2>{m.extension, m.type});
}

void MappingsTab::RedrawModules() {
    moduleList_->clear();
    for (const config::ModuleMapping& m : modules_.Entries())
        AddRow(moduleList_, std::array<std::string, 2>{m.extension, m.handlerName});
}

void MappingsTab::EditMime(bool edit) {
    const auto at = Selected(mimeList_);
    // A new mapping ignores the selection. Editing needs a selection within Entries(), or nothing
    // opens; *at is read only on the edit path.
    if (edit && (!at || *at >= mime_.Entries().size())) return;
    MappingEditorDialog dialog(mime_, edit ? mime_.EditForm(*at) : mime_.NewForm(), context_.scale,
                               window());
    dialog.exec();
}

void MappingsTab::EditModule(bool edit) {
    const auto at = Selected(moduleList_);
    if (edit && (!at || *at >= modules_.Entries().size())) return;
    MappingEditorDialog dialog(
        modules_,
        edit ? modules_.EditForm(*at, plugins_.Records()) : modules_.NewForm(plugins_.Records()),
        context_.scale, window());
    dialog.exec();
}

MappingEditorDialog::MappingEditorDialog(config::MimeMappings& mime, config::MimeEditorForm form,
                                         float scale, QWidget* parent)
    : QDialog(parent), mime_(&mime), mimeForm_(std::move(form)) {
    setObjectName("MimeEditor");
    // type_ is created before Build because Build lays out and orders the second field.
    type_ = Edit("编辑框2", this, Q(mimeForm_.type));
    setWindowTitle(Q(mimeForm_.caption));
    Build("MIME 类型映射用来告诉浏览器该扩展名下的数据应用怎样的方式来呈现。", "MIME类型：",
          mimeForm_.extension, mimeForm_.extensionEnabled, scale);
}

MappingEditorDialog::MappingEditorDialog(config::ModuleMappings& modules,
                                         config::ModuleEditorForm form, float scale,
                                         QWidget* parent)
    : QDialog(parent), modules_(&modules), moduleForm_(std::move(form)) {
    setObjectName("ModuleMapEditor");
    handler_ = new QComboBox(this);
    handler_->setObjectName("组合框1");
    // Filled from the form's handler names, with the form's index selected.
    for (const std::string& h : moduleForm_.handlers) handler_->addItem(Q(h));
    handler_->setCurrentIndex(moduleForm_.handler);
    setWindowTitle(Q(moduleForm_.caption));
    Build("模块映射可以将指定扩展名与处理插件(模块)对应起来，插件会处理该扩展名的请求。",
          "处理模块：", moduleForm_.extension, moduleForm_.extensionEnabled, scale);
}

void MappingEditorDialog::Build(const char* explanation, const char* secondLabel,
                                const std::string& extension, bool extensionEnabled, float scale) {
    // Shared by both constructors: a grid with the label in column 0, a "." in column 1 and the
    // field in column 2, followed by save and cancel.
    auto* icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(Scaled(32, scale), Scaled(32, scale)));
    auto* text = new QLabel(QString::fromUtf8(explanation), this);
    text->setWordWrap(true);
    extension_ = Edit("编辑框1", this, Q(extension));
    extension_->setEnabled(extensionEnabled);
    auto* save = Button("保存", "保存(&S)", this);
    auto* cancel = Button("关闭", "取消(&C)", this);
    save->setDefault(true);
    // The MIME constructor sets type_ before calling Build and the module constructor sets
    // handler_, so this picks the field that constructor made.
    QWidget* second = type_ ? static_cast<QWidget*>(type_) : handler_;
    SetTabOrder({extension_, second, save, cancel});

    auto* head = new QHBoxLayout;
    head->addWidget(icon, 0, Qt::AlignTop);
    head->addWidget(text, 1);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("扩展名："), this), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("."), this), 0, 1);
    grid->addWidget(extension_, 0, 2);
    grid->addWidget(new QLabel(QString::fromUtf8(secondLabel), this), 1, 0);
    grid->addWidget(second, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(head);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &MappingEditorDialog::Save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    ScaleAndCentre(this, 320, scale);
    // The first field that can be typed in, not the one made first.
    (extensionEnabled ? static_cast<QWidget*>(extension_) : second)->setFocus();
}

void MappingEditorDialog::Save() {
    config::EditorOutcome outcome;
    // The mode is read back from the window's caption.
    const std::string caption = FromQt(windowTitle());
    if (mime_) {
        // Starts from a copy of the original form so untouched values pass through. Only the
        // caption, the extension and the second field are overwritten before the store's Save
        // judges them.
        config::MimeEditorForm f = mimeForm_;
        f.caption = caption;
        f.extension = FromQt(extension_->text());
        f.type = FromQt(type_->text());
        outcome = mime_->Save(f);
    } else {
        config::ModuleEditorForm f = moduleForm_;
        f.caption = caption;
        f.extension = FromQt(extension_->text());
        f.handler = handler_->currentIndex();
        outcome = modules_->Save(f);
    }
    // Any other outcome leaves the dialog open with its entries.
    if (outcome == config::EditorOutcome::Close) accept();
}

// --- 组合 --------------------------------------------------------------------

EditorTabs::EditorTabs(const EditorContext& c)
    : sites(c.root, *c.ui, *c.service),
      certificates(c.root, *c.ui, *c.service),
      mime(c.root, *c.ui, *c.service),
      modules(c.root, *c.ui, *c.service),
      plugins(c.root, *c.ui, *c.service),
      sitesTab(new SitesTab(sites, certificates, c)),
      certificatesTab(new CertificatesTab(certificates, c.scale)),
      mappingsTab(new MappingsTab(mime, modules, plugins, c)),
      pluginsTab(new PluginsTab(plugins, c.scale)) {}

}  // namespace korva::console::shell
