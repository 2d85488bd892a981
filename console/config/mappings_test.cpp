/*
 * Tests MimeMappings and ModuleMappings against files in a temporary server root. The UI and the
 * service commands share one event log, so boxes and restart steps can be checked in order. The
 * MIME tests cover which lines load, the whole-file first add versus later profile saves, keeping
 * a file's own line ends, refused saves, and deletes. The module tests cover load reports, save
 * refusals, and how adds, edits and deletes keep the Enabled list and the per-extension keys in
 * step.
 */
#include "console/config/mappings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"

namespace korva::console::config {
namespace {

using testing::EventLog;
using testing::FakeServiceCommands;
using testing::RecordingUi;
using testing::TempRoot;
using Texts = std::vector<std::string>;
// The four events that a restart leaves in the log, in order.
const EventLog kRestart = {"wait-open", "stop", "start", "wait-close"};

// Works on a copy, so the shared kRestart sequence stays unchanged.
EventLog Then(EventLog log, std::initializer_list<std::string> more) {
    log.insert(log.end(), more);
    return log;
}

class MimeTest : public ::testing::Test {
  protected:
    // mime is declared last, so root, log, ui and service are all built before it takes them.
    MimeTest() : ui(&log), service(&log), mime(ServerRoot{root.Dir()}, ui, service) {}

    // Joins each row as "extension=type" so a whole table compares in one check.
    Texts Extensions() const {
        Texts out;
        for (const auto& m : mime.Entries()) out.push_back(m.extension + "=" + m.type);
        return out;
    }
    // Starting from NewForm gives the new-mapping caption, which Save reads as its mode.
    MimeEditorForm New(std::string ext, std::string type) {
        MimeEditorForm f = mime.NewForm();
        f.extension = std::move(ext);
        f.type = std::move(type);
        return f;
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
    MimeMappings mime;
};

TEST_F(MimeTest, LoadSkipsLinesThatDoNotSplitInTwoAndRefusesAForeignHeader) {
    // Expected: "bad=a=b" (three parts), "; note" and "nothing=" are skipped, while "=empty" is
    // kept and "css = text/css" keeps its spaces as written.
    root.Write("Config/MimeTypes.ini",
               "[MimeTypes]\r\nhtml=text/html\r\nbad=a=b\r\n\r\n; note\r\n=empty\r\nnothing=\r\n"
               "css = text/css\r\n");
    mime.Load();
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(Extensions(), (Texts{"html=text/html", "=empty", "css = text/css"}));

    // A BOM before the header makes the file unparsable: the table empties and one box names the
    // path.
    root.Write("Config/MimeTypes.ini", "\xEF\xBB\xBF[MimeTypes]\r\nhtml=text/html\r\n");
    mime.Load();
    EXPECT_TRUE(mime.Entries().empty());
    EXPECT_EQ(ui.Texts(), (Texts{"无法加载MIME配置文件：" + root.Path("Config/MimeTypes.ini")}));
}

TEST_F(MimeTest, FirstAddWritesTheWholeFileWithoutRestartThenLaterAddsRestart) {
    mime.Load();  // no file: an empty list, no error
    EXPECT_TRUE(ui.messages.empty());
    // The first add writes the file whole in CRLF with no trailing line end, and there is no
    // restart.
    EXPECT_EQ(mime.Save(New("html", "text/html")), EditorOutcome::Close);
    EXPECT_EQ(root.Read("Config/MimeTypes.ini"), "[MimeTypes]\r\nhtml=text/html");
    EXPECT_EQ(log, (EventLog{"box:MIME映射添加成功。\r\n重新启动服务即可生效。"}));
    EXPECT_EQ(Extensions(), (Texts{"html=text/html"}));

    log.clear();
    // Once the file has an entry, an add goes through the profile writer and restarts the service
    // before the success box.
    EXPECT_EQ(mime.Save(New("css", "text/css")), EditorOutcome::Close);
    EXPECT_EQ(log, Then(kRestart, {"box:MIME映射修改成功。"}));
    EXPECT_EQ(Extensions(), (Texts{"html=text/html", "css=text/css"}));

    // Adding an existing extension replaces its type; an edit does the same.
    mime.Save(New("css", "text/x-css"));
    // Row 0 is html; its edit form carries the edit caption and locks the extension.
    MimeEditorForm edit = mime.EditForm(0);
    EXPECT_EQ(edit.caption, "编辑MIME 映射");
    EXPECT_FALSE(edit.extensionEnabled);
    edit.type = "text/plain";
    mime.Save(edit);
    EXPECT_EQ(Extensions(), (Texts{"html=text/plain", "css=text/x-css"}));
}

TEST_F(MimeTest, AHeaderOnlyFileIsWrittenWholeAndAForeignOneRefusesTheAdd) {
    // A header followed only by empty lines counts as having no entries, so the add rewrites the
    // file and drops the empty lines.
    root.Write("Config/MimeTypes.ini", "[MimeTypes]\r\n\r\n\r\n");
    mime.Save(New("a", "b/c"));
    EXPECT_EQ(root.Read("Config/MimeTypes.ini"), "[MimeTypes]\r\na=b/c");

    // A foreign first line refuses the add. The empty-extension save is refused before the file is
    // read, and the file stays byte for byte the same.
    root.Write("Config/MimeTypes.ini", "# types\r\nhtml=text/html\r\n");
    ui.messages.clear();
    EXPECT_EQ(mime.Save(New("x", "y/z")), EditorOutcome::Stay);
    EXPECT_EQ(mime.Save(New("", "y/z")), EditorOutcome::Stay);
    EXPECT_EQ(ui.Texts(), (Texts{"发生了未知错误，配置文件存在错误！", "内容不可以为空。"}));
    EXPECT_EQ(root.Read("Config/MimeTypes.ini"), "# types\r\nhtml=text/html\r\n");
}

// Linux editors write LF: such a file lists and saves like a CRLF one, and a
// save keeps the line ends the file already has.
TEST_F(MimeTest, AddsAndEditsKeepTheFilesOwnLineEnds) {
    struct Case {
        const char* before;
        const char* after;
    };
    // In each case webp is added first and html (when present) is edited after. The edited key
    // stays in place, and the profile writer ends the new line, even in an LF file without a final
    // line end.
    const Case cases[] = {
        {"[MimeTypes]\nhtml=text/html\n", "[MimeTypes]\nhtml=text/x-html\nwebp=image/webp\n"},
        {"[MimeTypes]\nhtml=text/html", "[MimeTypes]\nhtml=text/x-html\nwebp=image/webp\n"},
        {"[MimeTypes]\r\nhtml=text/html\r\n",
         "[MimeTypes]\r\nhtml=text/x-html\r\nwebp=image/webp\r\n"},
        {"[MimeTypes]\n\n", "[MimeTypes]\nwebp=image/webp"},  // no entry yet: written whole
        {"", "[MimeTypes]\r\nwebp=image/webp"},               // a new file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        root.Write("Config/MimeTypes.ini", c.before);
        ui.messages.clear();
        mime.Load();
        EXPECT_EQ(mime.Save(New("webp", "image/webp")), EditorOutcome::Close);
        // The edit runs only when the file already had an html row.
        if (!mime.Entries().empty() && mime.Entries()[0].extension == "html") {
            MimeEditorForm edit = mime.EditForm(0);
            edit.type = "text/x-html";
            EXPECT_EQ(mime.Save(edit), EditorOutcome::Close);
        }
        EXPECT_EQ(root.Read("Config/MimeTypes.ini"), c.after);
        // Every flow here succeeds, so every box must carry the information icon.
        for (const auto& m : ui.messages)
            EXPECT_EQ(m.style.icon, MessageIcon::Information) << m.text;
    }
}

TEST_F(MimeTest, AnExtensionTheFileCannotHoldIsReportedNotClaimedSaved) {
    root.Write("Config/MimeTypes.ini", "[MimeTypes]\r\nhtml=text/html\r\n");
    mime.Load();
    // An extension containing "=" cannot be stored as a key, so the save reports a write error,
    // keeps the editor open and does not restart.
    EXPECT_EQ(mime.Save(New("a=b", "text/plain")), EditorOutcome::Stay);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_TRUE(ui.messages[0].text.starts_with("无法保存设置到 "));
    EXPECT_EQ(std::count(log.begin(), log.end(), "stop"), 0);
}

TEST_F(MimeTest, DeleteAsksRemovesTheKeyAndDoesNotRestart) {
    root.Write("Config/MimeTypes.ini", "[MimeTypes]\r\nhtml=text/html\r\ncss=text/css\r\n");
    mime.Load();
    // No selection shows the prompt to pick a mapping.
    mime.Delete(std::nullopt);
    EXPECT_EQ(ui.Texts(), (Texts{"请选择一个MIME映射再进行操作。"}));
    log.clear();
    // ui answers Yes, which confirms the delete.
    ui.answer = MessageResult::Yes;
    mime.Delete(1);
    // Only the confirmation and the result box appear, with no restart between them.
    EXPECT_EQ(log, (EventLog{"box:你确定要删除MIME映射：css <-> text/css 吗？",
                             "box:已经删除该映射。要使这些操作立即生效，你需要重新启动服务。"}));
    EXPECT_EQ(Extensions(), (Texts{"html=text/html"}));
    EXPECT_EQ(ui.messages.back().caption, "MIME管理");

    // "=odd" loads as a row with an empty extension, which Delete treats as no mappings.
    root.Write("Config/MimeTypes.ini", "[MimeTypes]\r\n=odd\r\n");
    mime.Load();
    mime.Delete(0);
    EXPECT_EQ(ui.Texts().back(), "当前没有任何MIME映射。");
}

class ModuleMappingTest : public ::testing::Test {
  protected:
    ModuleMappingTest() : ui(&log), service(&log), maps(ServerRoot{root.Dir()}, ui, service) {}

    // A [Plugins] section comes before [HandlerMap], so writes must land in the right section of a
    // shared file.
    void Ini(const std::string& map) {
        root.Write("Config/Korva.ini", "[Plugins]\r\nBufferSize=64\r\n[HandlerMap]\r\n" + map);
    }
    std::string Value(const char* key) const {
        return ReadValue(root.Path("Config/Korva.ini"), "HandlerMap", key, "<missing>");
    }
    Texts Entries() const {
        Texts out;
        for (const auto& m : maps.Entries()) out.push_back(m.extension + "=" + m.handlerName);
        return out;
    }
    // Only the first field, the handler name, matters to the forms; the others stay empty.
    static std::vector<PluginRecord> Plugins(Texts names) {
        std::vector<PluginRecord> out;
        for (auto& n : names) out.push_back({n, "", "", "", "", ""});
        return out;
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
    ModuleMappings maps;
};

TEST_F(ModuleMappingTest, LoadReportsMembersWithoutAPlugin) {
    // The empty member, "asp" without a key and the reserved "Enabled" each raise their own box,
    // while php still loads.
    Ini("Enabled=php,,asp,Enabled\r\nphp=fcgi\r\n");
    maps.Load();
    EXPECT_EQ(Entries(), (Texts{"php=fcgi"}));
    EXPECT_EQ(ui.Texts(),
              (Texts{"无法加载处理映射：", "无法加载处理映射：asp", "无法加载处理映射：Enabled"}));
}

TEST_F(ModuleMappingTest, SaveRefusals) {
    Ini("Enabled=php\r\nphp=fcgi\r\n");
    maps.Load();
    struct Case {
        std::vector<PluginRecord> plugins;
        const char* extension;
        const char* box;
    };
    // No plugins leaves the handler at -1; then come an empty extension, the reserved name in two
    // casings, and a duplicate of a loaded row.
    const Case cases[] = {
        {{}, "asp", "请选择一个处理模块。"},
        {Plugins({"fcgi"}), "", "请输入扩展名。"},
        {Plugins({"fcgi"}), "Enabled", "请输入扩展名。"},
        {Plugins({"fcgi"}), "ENABLED", "请输入扩展名。"},
        {Plugins({"fcgi"}), "php", "检测到重复项目：php"},
    };
    // After every refusal the file must be unchanged.
    const std::string before = root.Read("Config/Korva.ini");
    for (const Case& c : cases) {
        ModuleEditorForm f = maps.NewForm(c.plugins);
        f.extension = c.extension;
        ui.messages.clear();
        EXPECT_EQ(maps.Save(f), EditorOutcome::Stay) << c.extension;
        EXPECT_EQ(ui.Texts(), (Texts{c.box}));
        EXPECT_EQ(ui.messages[0].caption, "添加模块映射");
    }
    EXPECT_EQ(root.Read("Config/Korva.ini"), before);
}

TEST_F(ModuleMappingTest, AddAppendsEditRewritesAndDeleteDropsEveryCopy) {
    Ini("Enabled=php\r\nphp=fcgi\r\n");
    maps.Load();
    ModuleEditorForm f = maps.NewForm(Plugins({"fcgi", "isapi"}));
    EXPECT_EQ(f.caption, "新建模块映射");
    // The first plugin is preselected; selecting 1 picks isapi.
    EXPECT_EQ(f.handler, 0);
    f.extension = "dll";
    f.handler = 1;
    EXPECT_EQ(maps.Save(f), EditorOutcome::Close);
    EXPECT_EQ(Value("Enabled"), "php,dll");
    EXPECT_EQ(log, Then(kRestart, {"box:添加模块映射成功。"}));
    EXPECT_EQ(Entries(), (Texts{"php=fcgi", "dll=isapi"}));

    // Editing a mapping whose plugin is gone selects the first plugin.
    f = maps.EditForm(1, Plugins({"status", "fcgi"}));
    EXPECT_EQ(f.caption, "编辑模块映射");
    EXPECT_EQ(f.handler, 0);
    // The existing php=fcgi mapping finds fcgi at index 1 of the new plugin list.
    EXPECT_EQ(maps.EditForm(0, Plugins({"status", "fcgi"})).handler, 1);
    // An edit rewrites only the extension's key; the list keeps "php,dll".
    maps.Save(f);
    EXPECT_EQ(Value("dll"), "status");
    EXPECT_EQ(Value("Enabled"), "php,dll");

    // With php listed twice, deleting row 0 must remove both copies from the list and remove the
    // php key.
    Ini("Enabled=php,dll,php\r\nphp=fcgi\r\ndll=isapi\r\n");
    maps.Load();
    ui.answer = MessageResult::Yes;
    log.clear();
    maps.Delete(0);
    EXPECT_EQ(Value("Enabled"), "dll");
    EXPECT_EQ(Value("php"), "<missing>");
    EXPECT_EQ(log, Then({"box:你确定要删除映射：php <-> fcgi 吗？"},
                        {"wait-open", "stop", "start", "wait-close", "box:已经删除该映射。"}));
}

TEST_F(ModuleMappingTest, DeletingTheLastLeavesEnabledEmptyAndTheSameExtensionAddsAgain) {
    Ini("Enabled=php\r\nphp=fcgi\r\n");
    maps.Load();
    ui.answer = MessageResult::Yes;
    // Deleting the last mapping leaves Enabled present but empty.
    maps.Delete(0);
    EXPECT_EQ(Value("Enabled"), "");
    EXPECT_TRUE(maps.Entries().empty());
    // With no rows left, index 0 is out of range and is treated as no selection.
    maps.Delete(0);
    EXPECT_EQ(ui.Texts().back(), "请选择一个模块映射再进行操作。");

    // Adding the same extension again starts a fresh list from the empty value.
    ModuleEditorForm f = maps.NewForm(Plugins({"fcgi"}));
    f.extension = "php";
    EXPECT_EQ(maps.Save(f), EditorOutcome::Close);
    EXPECT_EQ(Value("Enabled"), "php");
    EXPECT_EQ(Value("php"), "fcgi");
}

}  // namespace
}  // namespace korva::console::config
