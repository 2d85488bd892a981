// The "SSL 证书" tab's decisions: listing the certificate references of [SSL],
// adding one (three files, a key password, a friendly name) and deleting one.
// The certificate files themselves are never opened. UI thread only.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/config/config_model.h"
#include "console/config/console_io.h"

namespace korva::console::config {

struct CertificateRecord {
    std::string name;  // member of [SSL] Enabled and name of its section
    std::string file;
    std::string ca;
    std::string keyFile;
    std::string keyPassword;  // kept in plain text, as the server needs it
};

// Columns: name, file, CA file, key file, password; `placeholder` marks the
// row shown while no certificate is enabled.
struct CertificateRow {
    std::array<std::string, 5> columns;
    bool placeholder = false;
};

inline constexpr std::string_view kNoCertificatesName = "无任何证书";

class CertificateManager {
  public:
    CertificateManager(ServerRoot root, ConsoleUi& ui, ServiceCommands& service)
        : root_(std::move(root)), ui_(ui), service_(service) {}

    // Rebuilds the records and rows; one error box per incomplete section.
    void Load();
    void Add();
    void Delete(std::optional<std::size_t> selected);

    const std::vector<CertificateRecord>& Records() const { return records_; }
    const std::vector<CertificateRow>& Rows() const { return rows_; }
    std::function<void()> onRowsChanged;

  private:
    void RowsChanged() {
        if (onRowsChanged) onRowsChanged();
    }

    ServerRoot root_;
    ConsoleUi& ui_;
    ServiceCommands& service_;
    std::vector<CertificateRecord> records_;
    std::vector<CertificateRow> rows_;
};

}  // namespace korva::console::config
