/*
 * Lists, adds and disables the plugins named in the [Plugins] section of Korva.ini. Load reads the
 * member list and probes each library. A probe loads the library, looks up Korva_GetPluginInfo,
 * copies its texts and releases it. Load keeps records_ for the readable plugins and rows_ for
 * display. Failure rows stay visible only when no plugin loads, and a placeholder row appears when
 * the list is empty. Disable and Add work on the rows from the last Load, save through a
 * WriteBatch and restart the service. Either one then reloads, and onRowsChanged fires whenever
 * the rows are rebuilt or trimmed.
 */
#include "console/config/plugin_manager.h"

#include <filesystem>

#include "console/config/editor_support.h"
#include "console/config/global_settings.h"
#include "kvapi.h"
#include "platform/codepage.h"
#include "platform/dynlib.h"
#include "platform/strings.h"

namespace korva::console::config {

namespace {

constexpr const char* kManagerCaption = "插件管理";
constexpr const char* kAddCaption = "添加插件";

// The placeholder's handler column is "-", so Add treats "-" as a name already taken. Its path
// column "-" never matches in SameLibrary.
PluginRow PlaceholderRow() {
    return {std::string(kNoPluginsName), "-", "0.5.1", std::string(kMakerDomain),
            "Korva网站服务器",           "-"};
}

// Every column except the name is "-", so Disable never finds a record for a failure row.
PluginRow FailureRow(const std::string& path) {
    return {"无法加载 - " + path, "-", "-", "-", "-", "-"};
}

PluginRow RowOf(const PluginRecord& r) {
    return {r.pluginName, r.handlerName, r.version, r.author, r.description, r.libraryPath};
}

// A null pointer becomes empty text; any other text is converted from GBK to UTF-8.
std::string Decoded(const char* gbk) { return gbk ? platform::GbkToUtf8(gbk) : std::string(); }

// Two spellings of one file: compared after making both absolute and lexical.
bool SameLibrary(const ServerRoot& root, const std::string& listed, const std::string& chosen) {
    // Identical strings match without touching the file system. Empty and "-" paths match nothing
    // else.
    if (listed == chosen) return true;
    if (listed.empty() || listed == "-") return false;
    namespace fs = std::filesystem;
    // Relative paths are resolved from the server root, so "Plugins/info.so" and the same file
    // given absolute compare equal. Only "." and ".." are removed; links are not followed.
    const fs::path a = fs::path(ResolveLibraryPath(root, listed)).lexically_normal();
    const fs::path b = fs::path(ResolveLibraryPath(root, chosen)).lexically_normal();
    return a == b;
}

}  // namespace

PluginProbe ProbePluginLibrary(const std::string& path, bool readInfo) {
    PluginProbe probe;
    platform::DynamicLibrary lib;
    // An empty path would hand back the console's own program.
    if (path.empty() || !lib.Open(path)) return probe;
    auto info = lib.Function<KORVA_GET_PLUGIN_INFO_FN>("Korva_GetPluginInfo");
    if (!info) {
        probe.status = PluginProbe::Status::NoInfoExport;
        return probe;
    }
    // The status is Loaded even without readInfo, because Add only needs to know that the export
    // exists.
    probe.status = PluginProbe::Status::Loaded;
    if (readInfo) {
        char* name = nullptr;
        char* version = nullptr;
        char* author = nullptr;
        char* description = nullptr;
        // The plugin fills in the four pointers.
        info(&name, &version, &author, &description);
        // The texts may live in the library: copy them before it goes.
        probe.name = Decoded(name);
        probe.version = Decoded(version);
        probe.author = Decoded(author);
        probe.description = Decoded(description);
    }
    return probe;
}

void PluginManager::Load() {
    rows_.clear();
    const std::string ini = root_.ConfigPath();
    // Members are read in list order, and duplicates are kept. The tests show "a,b,a" giving one
    // probe for each of the three entries.
    const std::vector<std::string> members = ReadList(ini, ListKind::Plugins);
    records_.clear();
    if (members.empty()) {
        rows_.push_back(PlaceholderRow());
        RowsChanged();
        return;
    }
    for (const std::string& member : members) {
        // A member without a key reads as "", and the tests show it is reported as failing to
        // load.
        const std::string path = ReadValue(ini, "Plugins", member, "");
        // An empty member would name the [Plugins] section's list key itself.
        const std::string_view key = member;
        // An empty or reserved member is given an empty path, and the tests show it reported as a
        // load failure with an empty path.
        const std::string libraryPath =
            key.empty() || IsReservedListName(key) ? std::string() : path;
        const PluginProbe probe = ProbePluginLibrary(ResolveLibraryPath(root_, libraryPath), true);
        // Each failure shows its own box and adds a failure row, and the loop then goes on to the
        // next member.
        if (probe.status == PluginProbe::Status::LoadFailed) {
            ui_.ShowConsoleMessage("无法加载插件：" + libraryPath, "Error", kErrorBox);
            rows_.push_back(FailureRow(libraryPath));
            continue;
        }
        if (probe.status == PluginProbe::Status::NoInfoExport) {
            ui_.ShowConsoleMessage("无法获取插件信息：" + libraryPath, "Error", kErrorBox);
            rows_.push_back(FailureRow(libraryPath));
            continue;
        }
        records_.push_back(
            {member, probe.name, probe.version, probe.author, probe.description, libraryPath});
    }
    // Once any plugin loads, the failure rows are dropped and only the error boxes told of them. A
    // placeholder never reaches this point, because it is only added when the list is empty.
    if (!records_.empty()) {
        rows_.clear();
        for (const PluginRecord& r : records_) rows_.push_back(RowOf(r));
    }
    RowsChanged();
}

void PluginManager::Disable(std::optional<std::size_t> selected) {
    // The index is checked against the rows from the last Load.
    if (!selected || *selected >= rows_.size()) {
        ui_.ShowConsoleMessage("请选择一个插件再进行操作。", kManagerCaption, kInfoBox);
        return;
    }
    // The placeholder is only ever the single row, so checking the front row is enough.
    if (!rows_.empty() && rows_.front()[0] == kNoPluginsName) {
        ui_.ShowConsoleMessage("当前没有任何启用的插件。", kManagerCaption, kInfoBox);
        return;
    }
    // The row is copied because rows_ is erased below while its texts are still needed.
    const PluginRow row = rows_[*selected];
    if (ui_.ShowConsoleMessage(
            "你确定要禁用插件：" + row[0] + "(" + row[1] + ") 吗？\r\n注意：插件本身不会被删除。",
            kManagerCaption, kYesNoWarningBox) != MessageResult::Yes) {
        return;
    }
    const std::string ini = root_.ConfigPath();
    const std::string list = ReadValue(ini, "Plugins", kEnabledKey, "");
    if (list.empty()) {
        ui_.ShowConsoleMessage("出现了未知错误。", kManagerCaption, kErrorBox);
        return;
    }
    bool found = false;
    // The match is by handler name against the records, so the "-" of a failure row never matches.
    for (const PluginRecord& r : records_) found = found || r.handlerName == row[1];
    if (!found) {
        ui_.ShowConsoleMessage("出现了未知错误。\r\n未找到插件。", kManagerCaption, kErrorBox);
        return;
    }

    // The batch deletes the member's key and rewrites the list. The tests show that "a,b,a"
    // becomes "b,a", so only the first "a" leaves the list.
    WriteBatch writes(ini);
    writes.Key("Plugins", row[1]);
    writes.Value("Plugins", kEnabledKey, RemovedFromList(ListKind::Plugins, list, row[1]));
    if (!writes.ok()) {
        ReportWriteFailure(ui_, ini, writes.error(), kManagerCaption);
        return;
    }
    // The row is removed and the view told before the restart. Load then rebuilds everything from
    // the file.
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(*selected));
    RowsChanged();
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("插件已经禁用。", kManagerCaption, kInfoBox);
    Load();
}

// Add needs a library, an existing export and a new name before it saves. The order is: pick a
// file, probe it without reading texts, prompt for a name, check the name, then check against
// every row.
void PluginManager::Add() {
    const std::string chosen = ui_.PickOpenFile("选择插件文件...", std::string(kPluginFilter),
                                                std::string(kPluginPattern), root_.PluginsDir());
    if (chosen.empty()) return;
    // Passing false means only the presence of the export is checked; no texts are read.
    const PluginProbe probe = ProbePluginLibrary(ResolveLibraryPath(root_, chosen), false);
    if (probe.status == PluginProbe::Status::LoadFailed) {
        ui_.ShowConsoleMessage("无法载入此文件。", kAddCaption, kErrorBox);
        return;
    }
    if (probe.status == PluginProbe::Status::NoInfoExport) {
        ui_.ShowConsoleMessage("此文件不是有效的 KVAPI 插件。", kAddCaption, kErrorBox);
        return;
    }
    const std::optional<std::string> name =
        ui_.InputPrompt("处理映射", "请为新插件创建一个处理映射名称。", false);
    if (!name) return;
    // Reserved names are refused too; the tests show "ENABLED" refused in any letter case.
    if (name->empty() || IsReservedListName(*name)) {
        ui_.ShowConsoleMessage("请输入处理映射名称。", kAddCaption, kErrorBox);
        return;
    }
    // [Plugins] keeps the buffer size beside the plugins: a plugin of that
    // name would overwrite it, and disabling the plugin would delete it.
    if (platform::EqualsNoCase(*name, "BufferSize")) {
        ui_.ShowConsoleMessage("处理映射名称不能使用保留的名称：" + *name, kAddCaption, kErrorBox);
        return;
    }
    // For each row the path is compared before the name, so a row with the same library reports
    // "已经存在此插件了" even if the name also clashes.
    for (const PluginRow& row : rows_) {
        if (SameLibrary(root_, row[5], chosen)) {
            ui_.ShowConsoleMessage("已经存在此插件了。", kAddCaption, kErrorBox);
            return;
        }
        if (row[1] == *name) {
            ui_.ShowConsoleMessage("输入的处理映射名称已经存在。\r\n请重新指定一个新的。",
                                   kAddCaption, kErrorBox);
            return;
        }
    }

    const std::string ini = root_.ConfigPath();
    const std::string list = ReadValue(ini, "Plugins", kEnabledKey, "");
    WriteBatch writes(ini);
    // The tests show the new member placed first, for example "new,a,b".
    writes.Value("Plugins", kEnabledKey, AddedToList(ListKind::Plugins, list, *name));
    writes.Value("Plugins", *name, chosen);
    // Load runs before ok() is checked, so the list follows the file even when saving failed.
    // Restart and the success box happen only if the writes succeeded.
    Load();
    if (!writes.ok()) {
        ReportWriteFailure(ui_, ini, writes.error(), kAddCaption);
        return;
    }
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("添加插件成功。", kAddCaption, kInfoBox);
}

}  // namespace korva::console::config
