// The "映射管理" tab's decisions: the MIME table of MimeTypes.ini (read raw,
// written through the profile functions, or whole when it has no entry yet)
// and the module mappings of [HandlerMap], with their editors' saves and
// deletes. UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/config/config_model.h"
#include "console/config/console_io.h"
#include "console/config/plugin_manager.h"
#include "console/config/sites.h"

namespace korva::console::config {

struct MimeMapping {
    std::string extension;
    std::string type;
};

struct ModuleMapping {
    std::string extension;
    std::string handlerName;
};

// An editor's mode is its caption: "#" becomes "新建" or "编辑" when it opens,
// and a save reads the mode back from the caption.
inline bool IsEditCaption(const std::string& caption) {
    return caption.find("编辑") != std::string::npos;
}

struct MimeEditorForm {
    std::string caption;    // "新建MIME 映射" or "编辑MIME 映射"
    std::string extension;  // without the dot
    std::string type;
    bool extensionEnabled = true;
};

struct ModuleEditorForm {
    std::string caption;  // "新建模块映射" or "编辑模块映射"
    std::string extension;
    bool extensionEnabled = true;
    std::vector<std::string> handlers;  // the drop-down's items
    int handler = -1;                   // the selected item, -1 for none
};

class MimeMappings {
  public:
    MimeMappings(ServerRoot root, ConsoleUi& ui, ServiceCommands& service)
        : root_(std::move(root)), ui_(ui), service_(service) {}

    void Load();
    MimeEditorForm NewForm() const;
    MimeEditorForm EditForm(std::size_t row) const;
    EditorOutcome Save(const MimeEditorForm& form);
    void Delete(std::optional<std::size_t> selected);

    const std::vector<MimeMapping>& Entries() const { return entries_; }
    std::function<void()> onRowsChanged;

  private:
    void RowsChanged() {
        if (onRowsChanged) onRowsChanged();
    }
    EditorOutcome SaveThroughProfile(const MimeEditorForm& form);

    ServerRoot root_;
    ConsoleUi& ui_;
    ServiceCommands& service_;
    std::vector<MimeMapping> entries_;
};

class ModuleMappings {
  public:
    ModuleMappings(ServerRoot root, ConsoleUi& ui, ServiceCommands& service)
        : root_(std::move(root)), ui_(ui), service_(service) {}

    void Load();
    // The editor's form, its drop-down filled from the plugin records in order.
    ModuleEditorForm NewForm(const std::vector<PluginRecord>& plugins) const;
    ModuleEditorForm EditForm(std::size_t row, const std::vector<PluginRecord>& plugins) const;
    EditorOutcome Save(const ModuleEditorForm& form);
    void Delete(std::optional<std::size_t> selected);

    const std::vector<ModuleMapping>& Entries() const { return entries_; }
    std::function<void()> onRowsChanged;

  private:
    void RowsChanged() {
        if (onRowsChanged) onRowsChanged();
    }

    ServerRoot root_;
    ConsoleUi& ui_;
    ServiceCommands& service_;
    std::vector<ModuleMapping> entries_;
};

// Replaces `path` by `bytes` so that a crash leaves the old or the new file.
bool ReplaceWholeFile(const std::string& path, std::string_view bytes);

}  // namespace korva::console::config
