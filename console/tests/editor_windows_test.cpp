// The configuration tabs on the offscreen platform, each editor window driven
// once through its main path against real files in a temporary server root.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <functional>

#include "console/shell/editor_tabs.h"
#include "console/shell/main_window.h"
#include "console/shell/qt_console_ui.h"
#include "console/shell/service_control.h"
#include "console/shell/text.h"
#include "console/shell/traffic_graph.h"
#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"

using namespace korva::console;
using namespace korva::console::shell;
using korva::console::testing::FakeServiceBackend;
using korva::console::testing::RecordingLauncher;
using korva::console::testing::RecordingUi;
using korva::console::testing::TempRoot;

namespace {

// The plugin whose information texts are GBK, built with the tests. It is copied into a root or
// named directly in [Plugins].
const std::string kInfoPlugin =
    std::string(KORVA_BINARY_DIR) + "/testplugins/console/console_info_plugin.so";

// Runs `act` on the next modal dialog once it shows, from inside its event loop.
void WhenModalShows(std::function<void(QWidget*)> act) {
    // Polls every 20 ms because the code under test blocks in exec, and only its nested event loop
    // runs this timer. It must therefore be armed before the call that opens the dialog. The timer
    // has no parent; it stops and schedules its own deletion on the first modal widget it finds,
    // so act runs once.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

template <typename T>
T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromUtf8(name));
    // qFatal aborts the run, so a renamed widget fails loudly instead of through a null pointer.
    if (!c) qFatal("no child %s", name);
    return c;
}

QStringList Row(QTreeWidget* list, int row) {
    QStringList out;
    QTreeWidgetItem* item = list->topLevelItem(row);
    // Returns an empty list when the row does not exist.
    for (int c = 0; item && c < item->columnCount(); ++c) out << item->text(c);
    return out;
}

void Select(QTreeWidget* list, int row) {
    // Sets both the current item and the selection, so code reading either one finds the row.
    list->setCurrentItem(list->topLevelItem(row));
    list->topLevelItem(row)->setSelected(true);
}

// The widgets Tab reaches, in the order it reaches them, from `first` on.
QList<QWidget*> TabChain(QWidget* dialog, QWidget* first) {
    QList<QWidget*> chain;
    QWidget* w = first;
    // nextInFocusChain is circular, so the walk ends on returning to first. Hidden and disabled
    // widgets, widgets without Tab focus and widgets of other windows are left out.
    do {
        if (w->isVisibleTo(dialog) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            w->window() == dialog)
            chain << w;
        w = w->nextInFocusChain();
    } while (w != first);
    return chain;
}

// Empty when Tab moves through `dialog` as its widgets read on screen: down
// the rows, and left to right within a row; else the pair out of order.
QString TabOrderFault(QWidget* dialog, QWidget* first) {
    const QList<QWidget*> chain = TabChain(dialog, first);
    for (int i = 1; i < chain.size(); ++i) {
        const QRect a(chain[i - 1]->mapTo(dialog, QPoint()), chain[i - 1]->size());
        const QRect b(chain[i]->mapTo(dialog, QPoint()), chain[i]->size());
        // Two widgets share a row when their vertical spans overlap. For example, a at top 10,
        // bottom 30 and b at top 12, bottom 32 share a row, so b must not start left of a.
        // Otherwise b must not start above a.
        const bool sameRow = a.top() < b.bottom() && b.top() < a.bottom();
        const bool inOrder = sameRow ? b.left() >= a.left() : b.top() >= a.top();
        if (!inOrder) return chain[i - 1]->objectName() + " -> " + chain[i]->objectName();
    }
    return {};
}

struct Harness {
    Harness() {
        // A minimal server configuration, so MainWindow starts against real files.
        root.Write("Config/Korva.ini", "[Settings]\r\nMaxConn=100\r\n");
        deps.serverRoot = root.Dir();
        deps.service = &backend;
        deps.launcher = &launcher;
        deps.ui = &ui;
        deps.scale = 1.0f;
    }
    bool Start() {
        window = std::make_unique<MainWindow>(deps);
        return window->Start();
    }
    std::string Value(const std::string& file, const char* section, const char* key) {
        // The "<missing>" default tells an absent key apart from an empty value.
        return config::ReadValue(root.Path(file), section, key, "<missing>");
    }
    QAbstractButton* Button(const char* name) {
        return window->findChild<QAbstractButton*>(QString::fromUtf8(name));
    }
    int Restarts() const {
        // Restarts are counted as the launcher's recorded commands that end in "start Korva".
        return static_cast<int>(std::count_if(launcher.launches.begin(), launcher.launches.end(),
                                              [](auto& l) { return l.ends_with("start Korva"); }));
    }

    TempRoot root;
    RecordingUi ui;
    RecordingLauncher launcher;
    FakeServiceBackend backend;
    ShellDeps deps;
    std::unique_ptr<MainWindow> window;
};

}  // namespace

class EditorWindowsTest : public QObject {
    Q_OBJECT

  private slots:
    void pluginAddedAndItsInformationShown() {
        // Each test builds its own Harness, so roots, recorded boxes and launches never carry over
        // between tests.
        Harness h;
        std::filesystem::copy_file(kInfoPlugin, h.root.Path("Plugins/info.so"));
        QVERIFY(h.Start());
        QTreeWidget* list = h.window->Editors().pluginsTab->List();
        // An empty plugin list shows a placeholder row first.
        QCOMPARE(Row(list, 0).first(), QStringLiteral("无任何插件"));

        h.ui.pickedFile = h.root.Path("Plugins/info.so");
        // The prompt's answer becomes the plugin's name in the second column; name, version,
        // author and description come from the module itself, decoded from GBK.
        h.ui.promptAnswers = {std::string("probe")};
        h.Button("添加插件")->click();
        QCOMPARE(h.ui.messages.back().text, std::string("添加插件成功。"));
        QCOMPARE(Row(list, 0),
                 (QStringList{"测试插件", "probe", "2.1", "韩梅", "用于控制台测试。",
                              QString::fromStdString(h.root.Path("Plugins/info.so"))}));
        // Adding a plugin restarts the server exactly once.
        QCOMPARE(h.Restarts(), 1);

        QString name, version, author, description;
        // Armed before ShowInformation, which blocks until OK is clicked.
        WhenModalShows([&](QWidget* dialog) {
            name = Child<QLabel>(dialog, "PluginName")->text();
            version = Child<QLabel>(dialog, "PluginVersion")->text();
            author = Child<QLabel>(dialog, "PluginAuthor")->text();
            description = Child<QPlainTextEdit>(dialog, "插件介绍")->toPlainText();
            Child<QPushButton>(dialog, "OK")->click();
        });
        Select(list, 0);
        h.window->Editors().pluginsTab->ShowInformation();
        QCOMPARE(name, QStringLiteral("测试插件"));
        QCOMPARE(version, QStringLiteral("版本: 2.1"));
        QCOMPARE(author, QStringLiteral("作者: 韩梅"));
        QCOMPARE(description, QStringLiteral("用于控制台测试。"));
    }

    void certificateAddedAndDeleted() {
        Harness h;
        QVERIFY(h.Start());
        QTreeWidget* list = h.window->Editors().certificatesTab->List();
        h.ui.pickedFile = "/etc/ssl/site.pem";
        // The answers are used in the order the prompts ask for them. Every file pick returns the
        // same picked path, so three columns show that path.
        h.ui.promptAnswers = {std::string("pw"), std::string("main")};
        h.Button("添加证书")->click();
        QCOMPARE(Row(list, 0), (QStringList{"main", "/etc/ssl/site.pem", "/etc/ssl/site.pem",
                                            "/etc/ssl/site.pem", "pw"}));
        QVERIFY(!list->topLevelItem(0)->icon(0).isNull());
        // Yes answers the delete confirmation.
        h.ui.answer = MessageResult::Yes;
        Select(list, 0);
        h.Button("删除证书")->click();
        QCOMPARE(Row(list, 0).first(), QStringLiteral("无任何证书"));
        // Deleting the only certificate leaves [SSL] Enabled present but empty, since an absent
        // key would read "<missing>".
        QCOMPARE(h.Value("Config/Korva.ini", "SSL", "Enabled"), std::string(""));
    }

    void siteEditedWithACertificate() {
        Harness h;
        h.root.Write("Config/Korva.ini",
                     "[SSL]\r\nEnabled=main\r\n[main]\r\nFile=f\r\nCA=c\r\nKeyFile=k\r\n");
        h.root.Write(
            "Hosts/blog.ini",
            "[VirtualHost]\r\nauthority=blog.example\r\nbind_ip=0.0.0.0\r\nbind_port=80\r\n"
            "doc_root=/srv/blog\r\ndefault_pages=index.html\r\n");
        QVERIFY(h.Start());
        QTreeWidget* list = h.window->Editors().sitesTab->List();
        QCOMPARE(Row(list, 0), (QStringList{"blog", "blog.example", "0.0.0.0", "80", "/srv/blog",
                                            "index.html", "否", ""}));
        h.ui.pickedFolder = "/srv/new-blog";
        // Read before 启用SSL is ticked; the site starts without SSL.
        bool certificateWasDisabled = false;
        WhenModalShows([&](QWidget* editor) {
            QCOMPARE(editor->objectName(), QStringLiteral("KORVA_GUI_A_E_VHOST"));
            QCOMPARE(Child<QLineEdit>(editor, "网站名称")->text(), QStringLiteral("blog"));
            certificateWasDisabled = !Child<QComboBox>(editor, "SSL证书")->isEnabled();
            Child<QLineEdit>(editor, "端口")->setText("443");
            // The browse button takes h.ui.pickedFolder, which becomes the new document root in
            // the row.
            Child<QPushButton>(editor, "浏览目录")->click();
            Child<QCheckBox>(editor, "启用SSL")->setChecked(true);
            Child<QComboBox>(editor, "SSL证书")->setCurrentIndex(0);
            Child<QCheckBox>(editor, "选择框1")->setChecked(true);
            Child<QPushButton>(editor, "Save")->click();
        });
        Select(list, 0);
        h.Button("编辑")->click();
        QVERIFY(certificateWasDisabled);
        QCOMPARE(h.ui.messages.back().text, std::string("成功地进行了编辑操作。"));
        QCOMPARE(Row(list, 0), (QStringList{"blog", "blog.example", "0.0.0.0", "443",
                                            "/srv/new-blog", "index.html", "是", "main"}));
        QCOMPARE(h.Value("Hosts/blog.ini", "VirtualHost", "use_ssl"), std::string("1"));
        // Saving an edit restarts the server exactly once.
        QCOMPARE(h.Restarts(), 1);
    }

    void wizardCreatesASite() {
        Harness h;
        QVERIFY(h.Start());
        QTreeWidget* list = h.window->Editors().sitesTab->List();
        QString summary;
        bool listDisabled = false;
        WhenModalShows([&](QWidget* wizard) {
            QCOMPARE(wizard->objectName(), QStringLiteral("AFX_KORVA_NEWSITE_WIZARD"));
            // The site list must be disabled while the wizard is open and enabled again once it
            // closes.
            listDisabled = !list->isEnabled();
            auto* back = Child<QPushButton>(wizard, "后退");
            auto* next = Child<QPushButton>(wizard, "下一步");
            // Back is hidden on the first page.
            QVERIFY(back->isHidden());
            next->click();  // welcome
            QCOMPARE(Child<QLabel>(wizard, "向导步骤标题")->text(), QStringLiteral("键入站点名称"));
            Child<QLineEdit>(wizard, "站点名字")->setText("shop");
            next->click();
            Child<QLineEdit>(wizard, "站点域名")->setText("shop.example");
            // 编辑框1 takes the port on the page that also holds the domain.
            Child<QLineEdit>(wizard, "编辑框1")->setText("8081");
            next->click();
            Child<QLineEdit>(wizard, "网站目录")->setText("/srv/shop");
            next->click();
            next->click();  // default pages as offered
            Child<QCheckBox>(wizard, "允许插件")->setChecked(true);
            next->click();
            // On the last page the Next button becomes Finish; clicking it creates the site.
            QCOMPARE(next->text(), QStringLiteral("完成(&F)"));
            summary = Child<QPlainTextEdit>(wizard, "编辑框5")->toPlainText();
            next->click();
        });
        h.Button("添加")->click();
        QVERIFY(listDisabled);
        QVERIFY(list->isEnabled());
        QVERIFY(summary.startsWith(
            QStringLiteral("名称: shop\n域名: shop.example\n绑定IP: 0.0.0.0, 端口: 8081\n")));
        QCOMPARE(h.ui.messages.back().text, std::string("恭喜您，站点创建成功！"));
        QCOMPARE(Row(list, 0).mid(0, 4), (QStringList{"shop", "shop.example", "0.0.0.0", "8081"}));
        QCOMPARE(Row(list, 0)[6], QStringLiteral("是"));
    }

    void wizardCloseBoxAsks() {
        Harness h;
        QVERIFY(h.Start());
        h.ui.answer = MessageResult::No;
        bool stayedOpen = false;
        WhenModalShows([&](QWidget* wizard) {
            // With No, the close box's question keeps the wizard open; with Yes, it closes.
            wizard->close();
            stayedOpen = wizard->isVisible();
            h.ui.answer = MessageResult::Yes;
            wizard->close();
        });
        h.Button("添加")->click();
        QVERIFY(stayedOpen);
        // Exactly the two close questions were asked, and nothing was written under Hosts.
        QCOMPARE(h.ui.messages.size(), size_t(2));
        QVERIFY(std::filesystem::is_empty(h.root.Path("Hosts")));
    }

    void fileDialogsListWhatTheirFilterNames_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("listed");
        // Each row gives the description shown in the type box, the semicolon-separated patterns
        // passed to PickOpenFile, and which of the six written files must be listed.
        QTest::newRow("certificate")
            << "X.509 证书文件 (*.crt | *.cer | *.pem)"
            << "*.crt;*.cer;*.pem" << QStringList{"a.crt", "b.cer", "c.pem"};
        QTest::newRow("ca") << "X.509 CA 证书文件 (*.crt | *.cer | *.pem)"
                            << "*.crt;*.cer;*.pem" << QStringList{"a.crt", "b.cer", "c.pem"};
        QTest::newRow("key") << "证书私钥文件 (*.key)"
                             << "*.key" << QStringList{"d.key"};
        QTest::newRow("plugin") << "KVAPI 插件 (*.so)"
                                << "*.so" << QStringList{"f.so"};
    }

    void fileDialogsListWhatTheirFilterNames() {
        QFETCH(QString, description);
        QFETCH(QString, pattern);
        QFETCH(QStringList, listed);
        TempRoot dir;
        // One file for each pattern, plus e.txt, which no filter lists.
        for (const char* file : {"a.crt", "b.cer", "c.pem", "d.key", "e.txt", "f.so"})
            dir.Write(file, "x");
        QWidget owner;
        QtConsoleUi ui(1.0f);
        ui.SetMainWindow(&owner);
        QStringList shown;
        QString label;
        WhenModalShows([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            auto* view = dialog ? dialog->findChild<QListView*>("listView") : nullptr;
            // These named children exist only in Qt's own file dialog, so a native dialog stops
            // the test here.
            if (!view) qFatal("not Qt's own file dialog");
            const auto files = [&] {
                QStringList names;
                const QModelIndex root = view->rootIndex();
                for (int r = 0; r < view->model()->rowCount(root); ++r) {
                    const QString name = view->model()->index(r, 0, root).data().toString();
                    // Directories in the view are skipped by checking each name on disk.
                    if (QFileInfo(ToQt(dir.Dir()) + "/" + name).isFile()) names << name;
                }
                names.sort();
                return names;
            };
            (void)QTest::qWaitFor([&] { return files() == listed; });  // read on a worker
            shown = files();
            label = dialog->findChild<QComboBox*>("fileTypeCombo")->currentText();
            // As the administrator does: type the name, press Enter.
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            name->setText(listed.first());
            // Return in the name field accepts the file, so exec returns it. If the dialog is
            // still visible, it is rejected so the test cannot hang.
            QTest::keyClick(name, Qt::Key_Return);
            if (dialog->isVisible()) static_cast<QDialog*>(dialog)->done(QDialog::Rejected);
        });
        const std::string picked =
            ui.PickOpenFile("选择证书文件...", FromQt(description), FromQt(pattern), dir.Dir());
        QCOMPARE(shown, listed);
        QCOMPARE(label, description);
        // Both sides go through ToQt, so the paths are compared after the same conversion.
        QCOMPARE(ToQt(picked), ToQt(dir.Path(FromQt(listed.first()))));
    }

    void enterInAFieldPressesTheDialogsOwnButton() {
        Harness h;
        h.root.Write("Hosts/blog.ini",
                     "[VirtualHost]\r\nauthority=blog.example\r\nbind_ip=0.0.0.0\r\n"
                     "bind_port=80\r\ndoc_root=/srv/blog\r\ndefault_pages=index.html\r\n");
        QVERIFY(h.Start());
        h.ui.pickedFolder = "/picked";
        EditorContext context{config::ServerRoot{h.root.Dir()}, &h.ui, &h.window->Service(), 1.0f};

        // The wizard: Enter on a page goes on, and never asks about cancelling.
        bool wentOn = false;
        // Starts at 1, so reading 0 shows both that the wizard ran and that it asked nothing.
        std::size_t boxes = 1;
        WhenModalShows([&](QWidget* wizard) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // welcome
            auto* name = Child<QLineEdit>(wizard, "站点名字");
            name->setText("shop");
            QTest::keyClick(name, Qt::Key_Return);
            wentOn = Child<QLineEdit>(wizard, "站点域名")->isVisible();
            boxes = h.ui.messages.size();
            h.ui.answer = MessageResult::Yes;
            // Yes answers the cancel question, so the wizard closes and Add returns.
            Child<QPushButton>(wizard, "取消")->click();
        });
        h.Button("添加")->click();
        QVERIFY(wentOn);
        QCOMPARE(boxes, std::size_t(0));
        // Cleared so the check below reads only the site editor's box.
        h.ui.messages.clear();

        // The site editor: Enter in a field saves, it does not open the folder picker.
        Select(h.window->Editors().sitesTab->List(), 0);
        // BeginEdit may give nothing; row 0 exists here because blog.ini was written before Start.
        const auto form =
            h.window->Editors().sites.BeginEdit(0, h.window->Editors().certificates.Records());
        QVERIFY(form.has_value());
        SiteEditorDialog editor(*form, context, h.window.get());
        editor.show();
        auto* docRoot = Child<QLineEdit>(&editor, "站点目录");
        docRoot->setFocus();
        // Return saves. The text stays "/srv/blog" even though the folder picker would have given
        // "/picked".
        QTest::keyClick(docRoot, Qt::Key_Return);
        QCOMPARE(docRoot->text(), QStringLiteral("/srv/blog"));
        QCOMPARE(h.ui.messages.back().text, std::string("成功地进行了编辑操作。"));
    }

    void tabMovesThroughEveryDialogAsItReads() {
        Harness h;
        h.root.Write("Config/Korva.ini",
                     "[Plugins]\r\nEnabled=probe\r\nprobe=" + kInfoPlugin + "\r\n");
        h.root.Write("Hosts/blog.ini",
                     "[VirtualHost]\r\nauthority=blog.example\r\nbind_ip=0.0.0.0\r\n"
                     "bind_port=80\r\ndoc_root=/srv/blog\r\ndefault_pages=index.html\r\n");
        QVERIFY(h.Start());
        EditorContext context{config::ServerRoot{h.root.Dir()}, &h.ui, &h.window->Service(), 1.0f};
        EditorTabs& e = h.window->Editors();
        // The dialog is shown first so isVisibleTo counts its widgets; the fault is computed a
        // second time only to print it.
        const auto check = [](QDialog* d, QWidget* first) {
            d->show();
            QVERIFY2(TabOrderFault(d, first).isEmpty(),
                     qPrintable(d->windowTitle() + ": " + TabOrderFault(d, first)));
        };

        SiteEditorDialog site(*e.sites.BeginEdit(0, e.certificates.Records()), context, nullptr);
        check(&site, Child<QLineEdit>(&site, "网站名称"));

        // The MIME editor opens in its first field.
        MappingEditorDialog mime(e.mime, e.mime.NewForm(), 1.0f, nullptr);
        mime.show();
        // The initial focus is checked before the Tab order.
        QCOMPARE(mime.focusWidget(), Child<QLineEdit>(&mime, "编辑框1"));
        check(&mime, Child<QLineEdit>(&mime, "编辑框1"));
        MappingEditorDialog module(e.modules, e.modules.NewForm(e.plugins.Records()), 1.0f,
                                   nullptr);
        check(&module, Child<QLineEdit>(&module, "编辑框1"));

        NewSiteWizardDialog wizard(e.sites.Rows(), context, nullptr);
        auto* next = Child<QPushButton>(&wizard, "下一步");
        next->click();
        // Each wizard page is checked starting from its field. An empty line edit gets a value so
        // Next can leave the page; the same text serves as name, domain and folder.
        for (const char* field : {"站点名字", "站点域名", "网站目录", "默认页面", "允许插件"}) {
            auto* w = Child<QWidget>(&wizard, field);
            check(&wizard, w);
            if (auto* edit = qobject_cast<QLineEdit*>(w); edit && edit->text().isEmpty())
                edit->setText("/srv/shop");
            next->click();
        }

        InputPromptDialog prompt(nullptr, "证书名称", "请输入证书的友好名称。", false, 1.0f);
        check(&prompt, Child<QLineEdit>(&prompt, "InputText"));
        PluginInfoDialog info(e.plugins.Rows().at(0), 1.0f, nullptr);
        check(&info, Child<QWidget>(&info, "插件介绍"));
        CurveScaleDialog scale(128, h.ui, 1.0f, nullptr);
        // If no child has focus, the walk starts from the widget after the dialog in the chain.
        check(&scale, scale.focusWidget() ? scale.focusWidget() : scale.nextInFocusChain());
    }

    void mimeAndModuleMappingsAdded() {
        Harness h;
        h.root.Write("Config/Korva.ini",
                     "[Plugins]\r\nEnabled=probe\r\nprobe=" + kInfoPlugin + "\r\n");
        QVERIFY(h.Start());
        MappingsTab* tab = h.window->Editors().mappingsTab;

        WhenModalShows([&](QWidget* editor) {
            QCOMPARE(editor->windowTitle(), QStringLiteral("新建MIME 映射"));
            Child<QLineEdit>(editor, "编辑框1")->setText("webp");
            Child<QLineEdit>(editor, "编辑框2")->setText("image/webp");
            Child<QPushButton>(editor, "保存")->click();
        });
        h.Button("增加MIME映射")->click();
        // The MIME file is written exactly as shown, with no trailing line break, and a MIME
        // mapping restarts nothing.
        QCOMPARE(h.root.Read("Config/MimeTypes.ini"),
                 std::string("[MimeTypes]\r\nwebp=image/webp"));
        QCOMPARE(Row(tab->MimeList(), 0), (QStringList{"webp", "image/webp"}));
        QCOMPARE(h.Restarts(), 0);

        WhenModalShows([&](QWidget* editor) {
            QCOMPARE(editor->windowTitle(), QStringLiteral("新建模块映射"));
            // The plugin box offers probe, the one enabled plugin, as its current choice.
            QCOMPARE(Child<QComboBox>(editor, "组合框1")->currentText(), QStringLiteral("probe"));
            Child<QLineEdit>(editor, "编辑框1")->setText("prb");
            Child<QPushButton>(editor, "保存")->click();
        });
        h.Button("增加模块映射")->click();
        QCOMPARE(Row(tab->ModuleList(), 0), (QStringList{"prb", "probe"}));
        QCOMPARE(h.Value("Config/Korva.ini", "HandlerMap", "Enabled"), std::string("prb"));
        // A module mapping lists its extension under [HandlerMap] Enabled and restarts the server
        // once.
        QCOMPARE(h.Restarts(), 1);

        // Editing keeps the extension fixed.
        bool extensionFixed = false;
        WhenModalShows([&](QWidget* editor) {
            // When a mapping is edited, the extension field is disabled, so only the type can
            // change.
            extensionFixed = !Child<QLineEdit>(editor, "编辑框1")->isEnabled();
            Child<QLineEdit>(editor, "编辑框2")->setText("image/x-webp");
            Child<QPushButton>(editor, "保存")->click();
        });
        Select(tab->MimeList(), 0);
        tab->EditMime(true);
        QVERIFY(extensionFixed);
        QCOMPARE(Row(tab->MimeList(), 0), (QStringList{"webp", "image/x-webp"}));
    }
};

QTEST_MAIN(EditorWindowsTest)
#include "editor_windows_test.moc"
