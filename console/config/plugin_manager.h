// The "插件管理" tab's decisions: listing the plugins of [Plugins] with the
// information their libraries give, adding a library under a handler-map name,
// disabling one. A library is loaded only for as long as it takes to call
// Korva_GetPluginInfo. UI thread only.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/config/config_model.h"
#include "console/config/console_io.h"

namespace korva::console::config {

struct PluginRecord {
    std::string handlerName;  // the member of [Plugins] Enabled
    std::string pluginName;   // the four information texts, decoded from GBK
    std::string version;
    std::string author;
    std::string description;
    std::string libraryPath;  // as [Plugins] holds it
};

// The list's columns: plugin, handler-map name, version, author, description, path.
using PluginRow = std::array<std::string, 6>;

inline constexpr std::string_view kNoPluginsName = "无任何插件";
inline constexpr std::string_view kMakerDomain = "korva.example.org";
inline constexpr std::string_view kPluginFilter = "KVAPI 插件 (*.so)";
inline constexpr std::string_view kPluginPattern = "*.so";

// What loading a library for its information gave.
struct PluginProbe {
    enum class Status { Loaded, LoadFailed, NoInfoExport };
    Status status = Status::LoadFailed;
    std::string name, version, author, description;  // UTF-8
};

// Loads `path` (already resolved), looks up Korva_GetPluginInfo, and when
// `readInfo` calls it and copies its texts; the library is released before
// returning. A null text reads as empty.
PluginProbe ProbePluginLibrary(const std::string& path, bool readInfo);

class PluginManager {
  public:
    PluginManager(ServerRoot root, ConsoleUi& ui, ServiceCommands& service)
        : root_(std::move(root)), ui_(ui), service_(service) {}

    // Rebuilds the records and the rows from Korva.ini; one error box per
    // library that cannot be read.
    void Load();
    // `selected` is the row index, nullopt when no row is selected.
    void Disable(std::optional<std::size_t> selected);
    void Add();

    const std::vector<PluginRecord>& Records() const { return records_; }
    const std::vector<PluginRow>& Rows() const { return rows_; }

    // Called whenever the rows change, so that the list view can follow.
    std::function<void()> onRowsChanged;

  private:
    void RowsChanged() {
        if (onRowsChanged) onRowsChanged();
    }

    ServerRoot root_;
    ConsoleUi& ui_;
    ServiceCommands& service_;
    std::vector<PluginRecord> records_;
    std::vector<PluginRow> rows_;
};

}  // namespace korva::console::config
