// The configuration tabs "站点列表", "SSL 证书", "映射管理" and "插件管理" with
// their editor windows. Each tab binds its widgets to one editor of
// console/config and redraws its list whenever that editor's rows change.
// UI thread only.
#pragma once

#include <QDialog>
#include <QWidget>
#include <memory>

#include "console/config/certificates.h"
#include "console/config/mappings.h"
#include "console/config/new_site_wizard.h"
#include "console/config/plugin_manager.h"
#include "console/config/sites.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace korva::console::shell {

// The editors' shared state: the lists they work on and how they reach the
// user and the service.
struct EditorContext {
    config::ServerRoot root;
    ConsoleUi* ui = nullptr;
    ServiceCommands* service = nullptr;
    float scale = 1.0f;
};

class PluginsTab : public QWidget {
    Q_OBJECT
  public:
    PluginsTab(config::PluginManager& manager, float scale, QWidget* parent = nullptr);
    QTreeWidget* List() const { return list_; }
    void ShowInformation();

  private:
    void Redraw();
    config::PluginManager& manager_;
    float scale_;
    QTreeWidget* list_;
};

// "插件信息": the selected row's texts.
class PluginInfoDialog : public QDialog {
    Q_OBJECT
  public:
    PluginInfoDialog(const config::PluginRow& row, float scale, QWidget* parent);
};

class CertificatesTab : public QWidget {
    Q_OBJECT
  public:
    CertificatesTab(config::CertificateManager& manager, float scale, QWidget* parent = nullptr);
    QTreeWidget* List() const { return list_; }

  private:
    void Redraw();
    config::CertificateManager& manager_;
    QTreeWidget* list_;
};

class SitesTab : public QWidget {
    Q_OBJECT
  public:
    SitesTab(config::SiteList& sites, const config::CertificateManager& certificates,
             const EditorContext& context, QWidget* parent = nullptr);
    QTreeWidget* List() const { return list_; }
    void Edit();
    void AddSite();

  private:
    void Redraw();
    config::SiteList& sites_;
    const config::CertificateManager& certificates_;
    EditorContext context_;
    QTreeWidget* list_;
};

// "KORVA_GUI_A_E_VHOST": one site's values; save or cancel.
class SiteEditorDialog : public QDialog {
    Q_OBJECT
  public:
    SiteEditorDialog(const config::SiteEditorForm& form, const EditorContext& context,
                     QWidget* parent);
    config::SiteEditorForm Form() const;

  private:
    void Save();
    config::SiteEditorForm form_;
    EditorContext context_;
    QLineEdit *name_, *domain_, *ip_, *port_, *docRoot_, *defaultPages_;
    QCheckBox *ssl_, *allowPlugins_;
    QComboBox* certificate_;
};

// "AFX_KORVA_NEWSITE_WIZARD": welcome, five pages, finish.
class NewSiteWizardDialog : public QDialog {
    Q_OBJECT
  public:
    NewSiteWizardDialog(std::vector<config::SiteRow> rows, const EditorContext& context,
                        QWidget* parent);
    const config::NewSiteWizard& Wizard() const { return wizard_; }

  protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void Next();
    void Back();
    void ToFields();
    void Show();
    EditorContext context_;
    config::NewSiteWizard wizard_;
    QStackedWidget* panels_;
    QStackedWidget* pages_;
    QLabel *stepTitle_, *stepDescription_;
    QLineEdit *name_, *domain_, *ip_, *port_, *docRoot_, *defaultPages_;
    QCheckBox* allowPlugins_;
    QPlainTextEdit* summary_;
    QPushButton *back_, *next_;
};

class MappingsTab : public QWidget {
    Q_OBJECT
  public:
    MappingsTab(config::MimeMappings& mime, config::ModuleMappings& modules,
                const config::PluginManager& plugins, const EditorContext& context,
                QWidget* parent = nullptr);
    QTreeWidget* MimeList() const { return mimeList_; }
    QTreeWidget* ModuleList() const { return moduleList_; }
    void EditMime(bool edit);
    void EditModule(bool edit);

  private:
    void RedrawMime();
    void RedrawModules();
    config::MimeMappings& mime_;
    config::ModuleMappings& modules_;
    const config::PluginManager& plugins_;
    EditorContext context_;
    QTreeWidget* mimeList_;
    QTreeWidget* moduleList_;
};

// The MIME and module mapping editors: the caption tells new from edit.
class MappingEditorDialog : public QDialog {
    Q_OBJECT
  public:
    MappingEditorDialog(config::MimeMappings& mime, config::MimeEditorForm form, float scale,
                        QWidget* parent);
    MappingEditorDialog(config::ModuleMappings& modules, config::ModuleEditorForm form, float scale,
                        QWidget* parent);

  private:
    void Build(const char* explanation, const char* secondLabel, const std::string& extension,
               bool extensionEnabled, float scale);
    void Save();
    config::MimeMappings* mime_ = nullptr;
    config::ModuleMappings* modules_ = nullptr;
    config::MimeEditorForm mimeForm_;
    config::ModuleEditorForm moduleForm_;
    QLineEdit* extension_ = nullptr;
    QLineEdit* type_ = nullptr;
    QComboBox* handler_ = nullptr;
};

// Owns the editors and their tabs; the main window runs the loaders.
class EditorTabs {
  public:
    explicit EditorTabs(const EditorContext& context);

    config::SiteList sites;
    config::CertificateManager certificates;
    config::MimeMappings mime;
    config::ModuleMappings modules;
    config::PluginManager plugins;

    // Created parentless; the tab widget takes them.
    SitesTab* sitesTab;
    CertificatesTab* certificatesTab;
    MappingsTab* mappingsTab;
    PluginsTab* pluginsTab;
};

}  // namespace korva::console::shell
