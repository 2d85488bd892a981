// The "站点列表" tab's decisions: listing Hosts/*.ini, deleting a site, and the
// site editor's filling and saving. A site's name is its file name, so names
// that a Windows file name could not hold are refused before anything is
// written. UI thread only.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/config/certificates.h"
#include "console/config/config_model.h"
#include "console/config/console_io.h"
#include "console/config/editor_support.h"

namespace korva::console::config {

struct SiteRecord {
    std::string name;
    std::string filePath;
    std::string authority;
    std::string bindIp;
    int bindPort = 0;
    std::string docRoot;
    std::string defaultPages;
    std::string runLevel;
    bool ssl = false;
    std::string certificate;
};

// Columns: name, domain, IP, port, directory, default pages, plugins allowed
// ("是"/"否"), certificate. `ssl` picks the row's icon.
struct SiteRow {
    std::array<std::string, 8> columns;
    bool ssl = false;
    bool placeholder = false;
};

inline constexpr std::string_view kNoSitesName = "无站点";

// True when `name` can become a file name on every platform the server runs
// on: none of \ / : * ? " < > | and no control character.
bool IsValidSiteName(std::string_view name);

// What the site editor shows and saves.
struct SiteEditorForm {
    std::string name, domain, ip, port, docRoot, defaultPages;
    bool allowPlugins = false;
    bool ssl = false;
    std::vector<std::string> certificates;  // the drop-down's items
    int certificate = -1;                   // the selected item, -1 for none
    std::string rowCertificate;             // column 7 of the edited row
    std::string rowName;                    // the edited site's name and file
    std::string rowFile;
};

// The item equal to `name`, -1 when none is.
int CertificateIndex(const std::vector<std::string>& items, const std::string& name);

enum class EditorOutcome { Stay, Close };

// "保存(&S)": checks, writes, restarts, reports; Stay when the editor remains open.
EditorOutcome SaveSite(const ServerRoot& root, const SiteEditorForm& form, ConsoleUi& ui,
                       ServiceCommands& service, ProfileWriter& writer = FileProfileWriter());

class SiteList {
  public:
    SiteList(ServerRoot root, ConsoleUi& ui, ServiceCommands& service)
        : root_(std::move(root)), ui_(ui), service_(service) {}

    // Rebuilds the records and rows from the Hosts directory; one error box
    // per incomplete site file.
    void Load();
    void Delete(std::optional<std::size_t> selected);
    // The editor's form for the selected row, or nullopt after telling why not.
    std::optional<SiteEditorForm> BeginEdit(std::optional<std::size_t> selected,
                                            const std::vector<CertificateRecord>& certificates);

    const std::vector<SiteRecord>& Records() const { return records_; }
    const std::vector<SiteRow>& Rows() const { return rows_; }
    std::function<void()> onRowsChanged;

  private:
    bool CheckSelection(std::optional<std::size_t> selected, const char* caption);
    void RowsChanged() {
        if (onRowsChanged) onRowsChanged();
    }

    ServerRoot root_;
    ConsoleUi& ui_;
    ServiceCommands& service_;
    std::vector<SiteRecord> records_;
    std::vector<SiteRow> rows_;
};

}  // namespace korva::console::config
