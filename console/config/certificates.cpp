/*
 * Manages the certificate references kept in Korva.ini: the comma list under [SSL] Enabled names
 * certificates, and each name has its own section with File, CA, KeyFile and KeyPassword. Load
 * rebuilds records_ and rows_ from the file and tells listeners through RowsChanged. Add and
 * Delete write through a WriteBatch, call Load so the rows match the file again, then restart the
 * service to apply. Failures are reported as message boxes on ui_.
 */
#include "console/config/certificates.h"

#include "console/config/editor_support.h"
#include "console/config/global_settings.h"
#include "platform/strings.h"

namespace korva::console::config {

namespace {

constexpr const char* kManagerCaption = "证书管理";
constexpr const char* kCertificatePattern = "*.crt;*.cer;*.pem";

// A certificate's section shares Korva.ini with the server's own sections: a
// certificate named after one of them would write into it, and deleting the
// certificate would delete the whole section with the server's settings.
bool IsServerSection(std::string_view name) {
    // Case-insensitive, so "settings" or "ssl" count as well.
    for (const char* section : {"Settings", "Plugins", "HandlerMap", "SSL"}) {
        if (platform::EqualsNoCase(name, section)) return true;
    }
    return false;
}

}  // namespace

void CertificateManager::Load() {
    // Both vectors are cleared first, so a reload never keeps stale rows.
    rows_.clear();
    records_.clear();
    const std::string ini = root_.ConfigPath();
    const std::string list = ReadValue(ini, "SSL", kEnabledKey, "");
    // An empty list gives one placeholder row of dashes while records_ stays empty; Delete relies
    // on this flag.
    if (list.empty()) {
        rows_.push_back({{std::string(kNoCertificatesName), "-", "-", "-", "-"}, true});
        RowsChanged();
        return;
    }
    // Empty members survive the split, so "a,,b" yields an empty name, which is reported below.
    for (const std::string& name : SplitCommaList(list)) {
        const auto read = [&](const char* key) { return ReadValue(ini, name, key, ""); };
        CertificateRecord r{name, read("File"), read("CA"), read("KeyFile"), read("KeyPassword")};
        // An empty member would name no section; the list key's own section is not a certificate.
        if (name.empty() || r.file.empty() || r.ca.empty() || r.keyFile.empty()) {
            ui_.ShowConsoleMessage("无法加载SSL证书.\r\n" + name, "SSL Error", kErrorBox);
            continue;
        }
        rows_.push_back({{r.name, r.file, r.ca, r.keyFile, r.keyPassword}, false});
        records_.push_back(std::move(r));
    }
    RowsChanged();
}

void CertificateManager::Add() {
    const std::string dir;  // the dialog's own choice, as on the first run of the system's picker
    const std::string file = ui_.PickOpenFile(
        "选择证书文件...", "X.509 证书文件 (*.crt | *.cer | *.pem)", kCertificatePattern, dir);
    // Cancelling any of the three pickers returns silently, with nothing written.
    if (file.empty()) return;
    const std::string ca = ui_.PickOpenFile(
        "选择CA证书文件...", "X.509 CA 证书文件 (*.crt | *.cer | *.pem)", kCertificatePattern, dir);
    if (ca.empty()) return;
    const std::string key =
        ui_.PickOpenFile("选择证书私钥文件...", "证书私钥文件 (*.key)", "*.key", dir);
    if (key.empty()) return;
    // A cancelled password prompt counts as an empty password.
    const std::string password =
        ui_.InputPrompt("私钥密码", "请输入与证书私钥匹配的密码。\r\n如果没有设置，可以留空。",
                        true)
            .value_or("");
    const std::string name =
        ui_.InputPrompt("证书名称", "请输入证书的友好名称。", false).value_or("");
    // The reserved list name gets the same box as an empty one.
    if (name.empty() || IsReservedListName(name)) {
        ui_.ShowConsoleMessage("证书的友好名称不能为空！", "Error", kErrorBox);
        return;
    }
    if (IsServerSection(name)) {
        ui_.ShowConsoleMessage("证书的友好名称不能使用服务器配置节的名称：" + name, "Error",
                               kErrorBox);
        return;
    }

    const std::string ini = root_.ConfigPath();
    const std::string list = ReadValue(ini, "SSL", kEnabledKey, "");
    WriteBatch writes(ini);
    writes.Value(name, "File", file);
    writes.Value(name, "CA", ca);
    writes.Value(name, "KeyFile", key);
    writes.Value(name, "KeyPassword", password);
    // Only a section that was written whole may be listed for the server.
    if (writes.ok()) writes.Value("SSL", kEnabledKey, AddedToList(ListKind::Ssl, list, name));
    // Load runs even after a failed write, so the rows show whatever reached the file.
    Load();
    if (!writes.ok()) {
        ReportWriteFailure(ui_, ini, writes.error(), "证书添加");
        return;
    }
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("新证书添加完成。", "证书添加", kInfoBox);
}

void CertificateManager::Delete(std::optional<std::size_t> selected) {
    // The selection is checked before the placeholder, so a missing selection on an empty list
    // gets the selection box.
    if (!selected || *selected >= rows_.size()) {
        ui_.ShowConsoleMessage("请选择一个证书再进行操作。", kManagerCaption, kInfoBox);
        return;
    }
    if (!rows_.empty() && rows_.front().placeholder) {
        ui_.ShowConsoleMessage("当前没有安装任何的证书。", kManagerCaption, kInfoBox);
        return;
    }
    const std::string name = rows_[*selected].columns[0];
    if (ui_.ShowConsoleMessage(
            "你确定要删除证书引用：" + name + " 吗？\r\n注意：证书文件本身不会被删除。",
            kManagerCaption, kYesNoWarningBox) != MessageResult::Yes) {
        return;
    }
    const std::string ini = root_.ConfigPath();
    const std::string list = ReadValue(ini, "SSL", kEnabledKey, "");
    // The list is read again from the file; if it was emptied since the last Load, nothing is
    // written.
    if (list.empty()) {
        ui_.ShowConsoleMessage("出现了未知错误。", kManagerCaption, kErrorBox);
        return;
    }
    bool found = false;
    // Existence is checked against the records from the last Load, not against the list just read.
    for (const CertificateRecord& r : records_) found = found || r.name == name;
    if (!found) {
        ui_.ShowConsoleMessage("出现了未知错误。\r\n未找到该证书。", kManagerCaption, kErrorBox);
        return;
    }
    WriteBatch writes(ini);
    // For SSL only the first equal member is removed, yet the whole section goes. With "dup,dup"
    // the remaining member has no section, so the next Load reports it.
    writes.Value("SSL", kEnabledKey, RemovedFromList(ListKind::Ssl, list, name));
    writes.Section(name);
    if (!writes.ok()) {
        ReportWriteFailure(ui_, ini, writes.error(), kManagerCaption);
        return;
    }
    // Listeners are told once here and again by Load, which rebuilds the rows from the file.
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(*selected));
    RowsChanged();
    Load();
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("已经删除该证书引用。", kManagerCaption, kInfoBox);
}

}  // namespace korva::console::config
