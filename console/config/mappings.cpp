/*
 * Implements the MIME table of MimeTypes.ini and the module mappings of the [HandlerMap] section,
 * with their editor saves and deletes. MimeMappings reads its file raw and parses it. A save
 * writes the whole file when the file has no entry yet, and otherwise writes one key through the
 * profile writer while keeping an LF file in LF. ModuleMappings keeps the Enabled list and one key
 * per extension in step by writing both through a WriteBatch. After a change, Load re-reads the
 * file and onRowsChanged refreshes the view.
 */
#include "console/config/mappings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "console/config/editor_support.h"
#include "console/config/global_settings.h"

namespace korva::console::config {

namespace {

// Captions for the boxes shown by the MIME editor, MIME manager, module editor and module manager.
constexpr const char* kMimeCaption = "MIME映射";
constexpr const char* kMimeManagerCaption = "MIME管理";
constexpr const char* kModuleCaption = "添加模块映射";
constexpr const char* kModuleManagerCaption = "模块映射管理";

// The whole file, empty when it is missing or unreadable.
std::string ReadBytes(const std::string& path) {
    // Binary mode keeps CR bytes, which LineEndOf and the LF check in WriteMimeValue depend on.
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as empty, so callers treat it like a file with no
    // entries.
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file with no entry yet: missing, empty, or the header and empty lines only.
bool HasNoEntries(std::string_view content) {
    // Empty content counts as having no entries, so the first Save writes the file whole.
    if (content.empty()) return true;
    const auto lines = SplitLines(content);
    // A file whose first line is not exactly the header, for example one starting with a BOM or "#
    // types", is not treated as empty; Save then refuses it.
    if (lines.front() != "[MimeTypes]") return false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Any non-empty line after the header, even a comment, counts as an entry.
        if (!lines[i].empty()) return false;
    }
    return true;
}

// A profile write into MimeTypes.ini that keeps the file's own line ends:
// the profile writer ends what it writes in CRLF, which would leave an LF file
// (as Linux editors save it) with mixed line ends.
bool WriteMimeValue(const std::string& path, const std::string& key, const std::string& value) {
    // The line end is checked before writing, because afterwards the file would already contain
    // the CRLF line that the profile writer adds.
    const bool lfFile = LineEndOf(ReadBytes(path)) == "\n";
    if (!WriteValue(path, "MimeTypes", key, value)) return false;
    // A CRLF file, or a file without a detected LF ending, is left exactly as the profile writer
    // wrote it.
    if (!lfFile) return true;
    std::string text = ReadBytes(path);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops the CR of every CRLF pair, so the whole file becomes LF again; a lone CR is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    // The file is only rewritten when the conversion changed something, and then it is replaced as
    // a whole. On failure, errno is left by ReplaceWholeFile for the caller's report.
    return out == text || ReplaceWholeFile(path, out);
}

}  // namespace

bool ReplaceWholeFile(const std::string& path, std::string_view bytes) {
    // The temporary file sits next to the target so that rename stays within one filesystem; for
    // example, MimeTypes.ini becomes MimeTypes.ini.tmp1234 for process 1234.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    struct stat old {};
    // The old file's mode is captured so the replacement can keep its permissions.
    const bool existed = ::stat(path.c_str(), &old) == 0;
    // A new file gets 0666 less the process umask; an existing file's mode is applied below.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Saves errno before close and unlink, which can change it, so the caller reports the cause of
    // the failing step.
    const auto fail = [&] {
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    };
    // Copies the permission bits, including setuid, setgid and sticky (07777), from the file being
    // replaced.
    if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return fail();
    while (!bytes.empty()) {
        // write may store fewer bytes than asked for, so the loop continues with the rest. EINTR
        // is retried, and a write of zero bytes counts as a failure so the loop cannot spin
        // forever.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushes the data before the rename, so a crash cannot leave the target name pointing at a
    // file whose contents never reached the disk.
    if (::fsync(fd) != 0) return fail();
    // close can report a delayed write error. rename then swaps the name atomically, so readers
    // see either the old file or the new one.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

// --- MIME ---------------------------------------------------------------------

void MimeMappings::Load() {
    // The entries are cleared first, so a parse failure leaves an empty table. The rows refresh
    // before the error box is shown.
    entries_.clear();
    const std::string path = root_.MimeTypesPath();
    const std::string content = ReadBytes(path);
    if (!content.empty()) {
        const auto parsed = ParseMimeTypes(content);
        // A file the parser rejects, such as one with a BOM before the header, is reported once
        // with its path.
        if (!parsed) {
            RowsChanged();
            ui_.ShowConsoleMessage("无法加载MIME配置文件：" + path, "Error", kErrorBox);
            return;
        }
        for (const MimeEntry& e : *parsed) entries_.push_back({e.extension, e.type});
    }
    RowsChanged();
}

// A new form leaves the extension editable; the caption is what later tells Save which mode it is
// in.
MimeEditorForm MimeMappings::NewForm() const { return {"新建MIME 映射", "", "", true}; }

// at throws for a row outside the table. The edit form locks the extension, so a save can only
// change the type.
MimeEditorForm MimeMappings::EditForm(std::size_t row) const {
    const MimeMapping& m = entries_.at(row);
    return {"编辑MIME 映射", m.extension, m.type, false};
}

EditorOutcome MimeMappings::SaveThroughProfile(const MimeEditorForm& form) {
    const std::string path = root_.MimeTypesPath();
    // When the write leaves errno at zero, EIO is reported instead, so the box always names a
    // cause.
    if (!WriteMimeValue(path, form.extension, form.type)) {
        ReportWriteFailure(ui_, path, errno ? errno : EIO, kMimeCaption);
        return EditorOutcome::Stay;
    }
    // The restart runs before the success box, and Load then re-reads the file so the table shows
    // what was actually stored.
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("MIME映射修改成功。", kMimeCaption, kInfoBox);
    Load();
    return EditorOutcome::Close;
}

EditorOutcome MimeMappings::Save(const MimeEditorForm& form) {
    // Both modes refuse an empty extension or type before the file is touched.
    if (form.extension.empty() || form.type.empty()) {
        ui_.ShowConsoleMessage("内容不可以为空。", kMimeCaption, kErrorBox);
        return EditorOutcome::Stay;
    }
    // An edit always goes through the profile writer, because editing implies the file already has
    // entries.
    if (IsEditCaption(form.caption)) return SaveThroughProfile(form);

    const std::string path = root_.MimeTypesPath();
    const std::string content = ReadBytes(path);
    // A file with no entries is rewritten as the header plus one entry, using the file's own line
    // end and no trailing line end. For example, "" becomes "[MimeTypes]\r\nwebp=image/webp" and
    // "[MimeTypes]\n\n" becomes "[MimeTypes]\nwebp=image/webp". There is no restart on this path;
    // the box tells the user to restart.
    if (HasNoEntries(content)) {
        const std::string text =
            "[MimeTypes]" + std::string(LineEndOf(content)) + form.extension + "=" + form.type;
        if (!ReplaceWholeFile(path, text)) {
            ReportWriteFailure(ui_, path, errno ? errno : EIO, kMimeCaption);
            return EditorOutcome::Stay;
        }
        ui_.ShowConsoleMessage("MIME映射添加成功。\r\n重新启动服务即可生效。", kMimeCaption,
                               kInfoBox);
        Load();
        return EditorOutcome::Close;
    }
    // Content is non-empty here, because HasNoEntries accepts empty content. A first line other
    // than the header refuses the add and leaves the file untouched.
    if (SplitLines(content).front() != "[MimeTypes]") {
        ui_.ShowConsoleMessage("发生了未知错误，配置文件存在错误！", kMimeCaption, kErrorBox);
        return EditorOutcome::Stay;
    }
    // Adding an extension that already exists replaces its type, because the profile writer
    // overwrites the key.
    return SaveThroughProfile(form);
}

void MimeMappings::Delete(std::optional<std::size_t> selected) {
    // Both an absent selection and a stale index past the end are treated as no selection.
    if (!selected || *selected >= entries_.size()) {
        ui_.ShowConsoleMessage("请选择一个MIME映射再进行操作。", kMimeManagerCaption, kInfoBox);
        return;
    }
    // entries_ is non-empty here, because selected is below its size. A first row with an empty
    // extension, which a line like "=odd" produces, counts as no mappings.
    if (entries_.front().extension.empty()) {
        ui_.ShowConsoleMessage("当前没有任何MIME映射。", kMimeManagerCaption, kInfoBox);
        return;
    }
    // The row is copied because it is erased later, after the confirmation.
    const MimeMapping m = entries_[*selected];
    if (ui_.ShowConsoleMessage("你确定要删除MIME映射：" + m.extension + " <-> " + m.type + " 吗？",
                               kMimeManagerCaption, kYesNoWarningBox) != MessageResult::Yes) {
        return;
    }
    // A MIME delete does not restart the service; the final box asks for a manual restart.
    if (!DeleteKey(root_.MimeTypesPath(), "MimeTypes", m.extension)) {
        ui_.ShowConsoleMessage("发生了一个错误，未能删除该 MIME 映射。", kMimeManagerCaption,
                               kErrorBox);
        return;
    }
    // The row is dropped at once, and Load then re-reads the file so the table matches what the
    // file holds.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*selected));
    RowsChanged();
    ui_.ShowConsoleMessage("已经删除该映射。要使这些操作立即生效，你需要重新启动服务。",
                           kMimeManagerCaption, kInfoBox);
    Load();
}

// --- Module mappings ----------------------------------------------------------

void ModuleMappings::Load() {
    // Members come from the Enabled list, in list order.
    entries_.clear();
    const std::string ini = root_.ConfigPath();
    for (const std::string& extension : ReadList(ini, ListKind::HandlerMap)) {
        // An empty member or "Enabled" would read the list key itself.
        const std::string handler = extension.empty() || IsReservedListName(extension)
                                        ? std::string()
                                        : ReadValue(ini, "HandlerMap", extension, "");
        // A member without a handler key, including an empty member or a reserved name, gets its
        // own error box and is skipped, while loading continues. For example, "php,,asp,Enabled"
        // with only php=fcgi loads php and shows three boxes.
        if (handler.empty()) {
            ui_.ShowConsoleMessage("无法加载处理映射：" + extension, "Error", kErrorBox);
            continue;
        }
        entries_.push_back({extension, handler});
    }
    RowsChanged();
}

ModuleEditorForm ModuleMappings::NewForm(const std::vector<PluginRecord>& plugins) const {
    // With no plugins the handler stays at -1, which Save refuses.
    ModuleEditorForm f{"新建模块映射", "", true, {}, -1};
    for (const PluginRecord& p : plugins) f.handlers.push_back(p.handlerName);
    // When plugins exist, the first one is preselected.
    if (!f.handlers.empty()) f.handler = 0;
    return f;
}

// Starts from NewForm, so a handler that is no longer among the plugins keeps the first plugin
// selected (or -1 when there are none).
ModuleEditorForm ModuleMappings::EditForm(std::size_t row,
                                          const std::vector<PluginRecord>& plugins) const {
    ModuleEditorForm f = NewForm(plugins);
    f.caption = "编辑模块映射";
    f.extension = entries_.at(row).extension;
    f.extensionEnabled = false;
    const int at = CertificateIndex(f.handlers, entries_[row].handlerName);
    if (at >= 0) f.handler = at;
    return f;
}

EditorOutcome ModuleMappings::Save(const ModuleEditorForm& form) {
    // A handler counts as chosen only if the index falls inside the drop-down and the selected
    // name is not empty.
    const bool chosen = form.handler >= 0 &&
                        form.handler < static_cast<int>(form.handlers.size()) &&
                        !form.handlers[static_cast<std::size_t>(form.handler)].empty();
    if (!chosen) {
        ui_.ShowConsoleMessage("请选择一个处理模块。", kModuleCaption, kErrorBox);
        return EditorOutcome::Stay;
    }
    // An empty extension or a reserved list name is refused, because such a key would collide with
    // the list key itself.
    if (form.extension.empty() || IsReservedListName(form.extension)) {
        ui_.ShowConsoleMessage("请输入扩展名。", kModuleCaption, kErrorBox);
        return EditorOutcome::Stay;
    }
    const std::string ini = root_.ConfigPath();
    // The list is read once; a missing key reads as "", and adding to it then gives a one-member
    // list.
    const std::string list = ReadValue(ini, "HandlerMap", kEnabledKey, "");
    WriteBatch writes(ini);
    // Only a new mapping checks for duplicates and extends the list; an edit rewrites the handler
    // key and leaves the list as it is. Duplicates are checked against the loaded rows, not
    // against the file.
    if (!IsEditCaption(form.caption)) {
        for (const ModuleMapping& m : entries_) {
            if (m.extension == form.extension) {
                ui_.ShowConsoleMessage("检测到重复项目：" + form.extension, kModuleCaption,
                                       kErrorBox);
                return EditorOutcome::Stay;
            }
        }
        writes.Value("HandlerMap", kEnabledKey,
                     AddedToList(ListKind::HandlerMap, list, form.extension));
    }
    // After a failed list write the key is left alone: the list is what the server reads first.
    if (writes.ok()) {
        writes.Value("HandlerMap", form.extension,
                     form.handlers[static_cast<std::size_t>(form.handler)]);
    }
    // On any failed write the table is reloaded, so it matches whatever part of the batch reached
    // the file.
    if (!writes.ok()) {
        ReportWriteFailure(ui_, ini, writes.error(), kModuleCaption);
        Load();
        return EditorOutcome::Stay;
    }
    // The restart runs before the success box; Load then refreshes the rows from the file.
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("添加模块映射成功。", kModuleCaption, kInfoBox);
    Load();
    return EditorOutcome::Close;
}

void ModuleMappings::Delete(std::optional<std::size_t> selected) {
    if (!selected || *selected >= entries_.size()) {
        ui_.ShowConsoleMessage("请选择一个模块映射再进行操作。", kModuleManagerCaption, kInfoBox);
        return;
    }
    // As in the MIME delete, a first row with an empty extension counts as no mappings.
    if (entries_.front().extension.empty()) {
        ui_.ShowConsoleMessage("当前没有任何模块映射。", kModuleManagerCaption, kInfoBox);
        return;
    }
    const ModuleMapping m = entries_[*selected];
    if (ui_.ShowConsoleMessage(
            "你确定要删除映射：" + m.extension + " <-> " + m.handlerName + " 吗？",
            kModuleManagerCaption, kYesNoWarningBox) != MessageResult::Yes) {
        return;
    }
    const std::string ini = root_.ConfigPath();
    const std::string list = ReadValue(ini, "HandlerMap", kEnabledKey, "");
    // An empty or missing list, although rows are loaded, means the file changed since Load; the
    // delete stops without writing.
    if (list.empty()) {
        ui_.ShowConsoleMessage("出现了未知错误。", kModuleManagerCaption, kErrorBox);
        return;
    }
    WriteBatch writes(ini);
    // The extension is dropped from the list (every copy, as the test with "php,dll,php" expects)
    // and its key is removed. Removing the last member leaves Enabled present but empty.
    writes.Value("HandlerMap", kEnabledKey,
                 RemovedFromList(ListKind::HandlerMap, list, m.extension));
    writes.Key("HandlerMap", m.extension);
    if (!writes.ok()) {
        ReportWriteFailure(ui_, ini, writes.error(), kModuleManagerCaption);
        return;
    }
    // The row is dropped and the service restarted before the box; Load then re-reads the file.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*selected));
    RowsChanged();
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("已经删除该映射。", kModuleManagerCaption, kInfoBox);
    Load();
}

}  // namespace korva::console::config
