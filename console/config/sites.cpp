/*
 * Backs the site tab: Load turns each Hosts .ini file into a SiteRecord and a display SiteRow kept
 * at the same index, skipping with an error box any file that lacks authority, bind_ip, doc_root
 * or default_pages, and adds a placeholder row when no record survives. BeginEdit and Delete check
 * the selected index against rows_ and then read records_ at that same index for the file path, so
 * the two vectors must stay parallel. SaveSite works from the editor form alone, writing one key
 * at a time through a ProfileWriter, and restarts the service through RestartToApply only when
 * every checked write succeeded.
 */
#include "console/config/sites.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "console/config/global_settings.h"
#include "platform/codepage.h"
#include "platform/profile.h"
#include "platform/strings.h"

namespace korva::console::config {

namespace {

// Caption for the messages SaveSite shows after the blank-field check has passed.
constexpr const char* kEditCaption = "编辑虚拟主机";

// Strips space, tab, CR and LF from both ends; SaveSite uses it only to test for blankness, so
// values are still written with their spaces (" spaced " stays as typed).
std::string Trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The run level is lowered with GbkAsciiLower before the compare, so "EXEC" shows as allowed. The
// port goes back through to_string, so a port that read as 0 shows "0". The final false marks a
// real row, not the placeholder.
SiteRow RowOf(const SiteRecord& r) {
    const bool exec = platform::GbkAsciiLower(r.runLevel) == "exec";
    return {{r.name, r.authority, r.bindIp, std::to_string(r.bindPort), r.docRoot, r.defaultPages,
             exec ? "是" : "否", r.certificate},
            r.ssl,
            false};
}

// The site files of Hosts, by their names on disk: "a.INI" is a site as
// much as "a.ini" is, and must be read, saved and deleted under its own name.
std::vector<std::string> SiteFiles(const std::string& hostsDir) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    fs::directory_iterator it(hostsDir, ec);
    // Iteration stops at the first error, including a directory that cannot be opened, leaving an
    // empty or partial list instead of throwing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeEc;
        // An entry whose type cannot be read counts as not a regular file and is skipped, as is a
        // directory named like "x.ini".
        if (!it->is_regular_file(typeEc)) continue;
        std::string file = it->path().filename().string();
        // Requiring more than four characters leaves out a bare ".ini", which would give a site
        // with an empty name.
        if (file.size() > 4 &&
            platform::EqualsNoCase(std::string_view(file).substr(file.size() - 4), ".ini")) {
            files.push_back(std::move(file));
        }
    }
    // Byte-order sorting fixes the row order, so "a good" comes before "b" and row indices stay
    // stable between loads.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// Every control character, NUL included, is refused; bytes of 0x80 and above pass, so multibyte
// names are accepted, and an empty name returns true.
bool IsValidSiteName(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || std::strchr("\\/:*?\"<>|", c)) return false;
    }
    return true;
}

// Exact, case-sensitive comparison; the first match wins.
int CertificateIndex(const std::vector<std::string>& items, const std::string& name) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == name) return static_cast<int>(i);
    }
    return -1;
}

void SiteList::Load() {
    rows_.clear();
    records_.clear();
    for (const std::string& file : SiteFiles(root_.HostsDir())) {
        // Drops the four-character extension while keeping its on-disk case, so "f.INI" gives the
        // name "f".
        const std::string name = file.substr(0, file.size() - 4);
        // The path is built from the spelling on disk, so later saves and deletes reach "f.INI"
        // and not "f.ini".
        const std::string path = root_.HostsDir() + "/" + file;
        // One read of the file for all its keys: a server may have thousands of sites.
        const auto doc = platform::profile::Document::Load(path);
        const auto read = [&](const char* key, std::string_view def) {
            return doc.GetString(kSiteSection, key, def, kValueCapacity);
        };
        const std::string failed = "无法加载虚拟主机：" + path;
        SiteRecord r;
        r.name = name;
        r.filePath = path;
        r.authority = read("authority", "");
        // Required keys are checked in file order, and only the first missing one is reported
        // before the file is skipped; a missing authority gets no key-specific suffix.
        if (r.authority.empty()) {
            ui_.ShowConsoleMessage(failed, "Error", kErrorBox);
            continue;
        }
        r.bindIp = read("bind_ip", "");
        if (r.bindIp.empty()) {
            ui_.ShowConsoleMessage(failed + "\r\n监听IP bind_ip 配置错误。", "Error", kErrorBox);
            continue;
        }
        r.docRoot = read("doc_root", "");
        if (r.docRoot.empty()) {
            ui_.ShowConsoleMessage(failed + "\r\n网站目录 doc_root 配置错误。", "Error", kErrorBox);
            continue;
        }
        r.defaultPages = read("default_pages", "");
        if (r.defaultPages.empty()) {
            ui_.ShowConsoleMessage(failed + "\r\n默认页面 default_pages 配置错误。", "Error",
                                   kErrorBox);
            continue;
        }
        r.runLevel = read("run_level", "static");
        // A missing or non-numeric port reads as 0, as the loading test checks.
        r.bindPort = ParseInteger(read("bind_port", "0"));
        // Only a value of exactly 1 turns SSL on.
        r.ssl = ParseInteger(read("use_ssl", "0")) == 1;
        r.certificate = read("ssl_section", "");
        // The row is built before the record is moved into records_.
        rows_.push_back(RowOf(r));
        records_.push_back(std::move(r));
    }
    // The placeholder appears only when no record loaded; it shows the web root as its directory
    // and leaves records_ empty.
    if (records_.empty()) {
        rows_.push_back(
            {{std::string(kNoSitesName), "*", "-", "-", root_.WebRootDir(), "index.html", "否", ""},
             false,
             true});
    }
    RowsChanged();
}

bool SiteList::CheckSelection(std::optional<std::size_t> selected, const char* caption) {
    // The selection is checked first, so a missing selection gets the "select a site" message even
    // when only the placeholder is listed.
    if (!selected || *selected >= rows_.size()) {
        ui_.ShowConsoleMessage("请选择一个站点再进行操作。", caption, kInfoBox);
        return false;
    }
    // Checking the placeholder here is what keeps callers from indexing records_, which is empty
    // whenever the placeholder is shown.
    if (rows_.front().placeholder) {
        ui_.ShowConsoleMessage("当前没有任何虚拟主机。", caption, kInfoBox);
        return false;
    }
    return true;
}

std::optional<SiteEditorForm> SiteList::BeginEdit(
    std::optional<std::size_t> selected, const std::vector<CertificateRecord>& certificates) {
    if (!CheckSelection(selected, "虚拟主机管理")) return std::nullopt;
    const SiteRow& row = rows_[*selected];
    SiteEditorForm f;
    // The form is filled from the row's displayed text, so the port arrives as text such as
    // "8080".
    f.name = row.columns[0];
    f.domain = row.columns[1];
    f.ip = row.columns[2];
    f.port = row.columns[3];
    f.docRoot = row.columns[4];
    f.defaultPages = row.columns[5];
    f.allowPlugins = row.columns[6] == "是";
    f.ssl = row.ssl;
    for (const CertificateRecord& c : certificates) f.certificates.push_back(c.name);
    f.rowCertificate = row.columns[7];
    // The result is -1 when the row's certificate is not among the current ones, so nothing is
    // preselected.
    f.certificate = CertificateIndex(f.certificates, f.rowCertificate);
    // rowName and rowFile let SaveSite keep writing to the site's own file, such as an ".INI"
    // spelling, while the name is unchanged.
    f.rowName = row.columns[0];
    f.rowFile = records_[*selected].filePath;
    return f;
}

void SiteList::Delete(std::optional<std::size_t> selected) {
    if (!CheckSelection(selected, "站点管理")) return;
    const std::string name = rows_[*selected].columns[0];
    if (ui_.ShowConsoleMessage("你确定要删除网站：" + name + " 吗？", "站点管理",
                               kYesNoWarningBox) != MessageResult::Yes) {
        return;
    }
    // Copied before the row is erased below.
    const std::string path = records_[*selected].filePath;
    // A site that stays on disk must not be reported gone, nor the server restarted for it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        ui_.ShowConsoleMessage("无法删除网站文件 " + path + "：\r\n" + std::strerror(error),
                               "站点管理", kErrorBox);
        // Reloading puts the rows and records back in step with the directory after the failure.
        Load();
        return;
    }
    // The row is erased and shown at once; Load at the end rebuilds both vectors from disk.
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(*selected));
    RowsChanged();
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("已成功删除该网站。", "站点管理", kInfoBox);
    Load();
}

EditorOutcome SaveSite(const ServerRoot& root, const SiteEditorForm& f, ConsoleUi& ui,
                       ServiceCommands& service, ProfileWriter& writer) {
    // Every required field is checked before anything is written, so any blank field returns Stay
    // and leaves disk untouched.
    for (const std::string* text :
         {&f.domain, &f.docRoot, &f.defaultPages, &f.name, &f.port, &f.ip}) {
        if (Trimmed(*text).empty()) {
            ui.ShowConsoleMessage("请填写完整所有信息！", "错误", kErrorBox);
            return EditorOutcome::Stay;
        }
    }
    // The site's own file while its name is kept (it may end in ".INI").
    const std::string path =
        !f.rowFile.empty() && f.name == f.rowName ? f.rowFile : root.SiteFilePath(f.name);
    // A name that is no plain file name ("../x", "a:b") would land outside
    // Hosts or nowhere: it fails here as every write to it would on Windows.
    const bool nameOk = IsValidSiteName(f.name);
    // While the name is invalid, each write returns false without calling the writer, so ok ends
    // false and the failure message appears with no restart.
    const auto write = [&](const char* key, std::string_view value) {
        return nameOk && writer.Write(path, kSiteSection, key, value);
    };
    // Each write is called before "&& ok", so every remaining key is still attempted after an
    // earlier one has failed.
    bool ok = write("authority", f.domain);
    ok = write("doc_root", f.docRoot) && ok;
    ok = write("default_pages", f.defaultPages) && ok;
    ok = write("run_level", f.allowPlugins ? "exec" : "static") && ok;
    ok = write("bind_port", f.port) && ok;
    // The certificate is checked only after five keys are already written, so Stay here leaves
    // those values in the file.
    if (f.ssl) {
        const bool chosen = f.certificate >= 0 &&
                            f.certificate < static_cast<int>(f.certificates.size()) &&
                            !f.certificates[static_cast<std::size_t>(f.certificate)].empty();
        if (!chosen) {
            ui.ShowConsoleMessage("请选择该网站所绑定的证书。", kEditCaption, kErrorBox);
            return EditorOutcome::Stay;
        }
        write("ssl_section", f.certificates[static_cast<std::size_t>(f.certificate)]);
        ok = write("use_ssl", "1") && ok;
    } else {
        ok = write("use_ssl", "0") && ok;
    }
    ok = write("bind_ip", f.ip) && ok;
    if (ok) {
        RestartToApply(ui, service);
        ui.ShowConsoleMessage("成功地进行了编辑操作。", kEditCaption, kInfoBox);
    } else {
        ui.ShowConsoleMessage(
            "发生了未知错误。\r\n请确认输入的信息不包含 \\/:*?\"<>| 等非法字符或者是否有足够权限。",
            kEditCaption, kErrorBox);
    }
    // Close is returned whether the writes succeeded or not; only blank fields and a missing
    // certificate keep the editor open.
    return EditorOutcome::Close;
}

}  // namespace korva::console::config
