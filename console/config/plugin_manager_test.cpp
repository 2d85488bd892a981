/*
 * Tests PluginManager against a temporary root, using real test libraries: one that exports
 * Korva_GetPluginInfo and one that does not. The recording UI and the fake service append to one
 * shared log, so boxes, reloads and restart steps can be checked in order. The tests cover
 * listing, the placeholder, failures, disabling including duplicate members, Add's refusals, a
 * successful add and an add that cannot be saved.
 */
#include "console/config/plugin_manager.h"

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

// The directory comes from the KORVA_TEST_PLUGINS build define.
const std::string kTestPlugins = std::string(KORVA_TEST_PLUGINS) + "/console";
const std::string kInfoPlugin = kTestPlugins + "/console_info_plugin.so";
const std::string kNoInfoPlugin = kTestPlugins + "/console_noinfo_plugin.so";

class PluginManagerTest : public ::testing::Test {
  protected:
    PluginManagerTest() : ui(&log), service(&log), manager(ServerRoot{root.Dir()}, ui, service) {}

    // This replaces the whole Korva.ini with a [Plugins] section followed by the given lines.
    void Ini(const std::string& plugins) {
        root.Write("Config/Korva.ini", "[Plugins]\r\n" + plugins);
    }
    // "<missing>" marks a key that is absent from [Plugins].
    std::string Value(const char* key) const {
        return ReadValue(root.Path("Config/Korva.ini"), "Plugins", key, "<missing>");
    }
    // This collects one column of the current rows, in row order.
    std::vector<std::string> Column(std::size_t c) const {
        std::vector<std::string> out;
        for (const auto& row : manager.Rows()) out.push_back(row[c]);
        return out;
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
    PluginManager manager;
};

TEST_F(PluginManagerTest, ListsPluginsWithTheirDecodedTexts) {
    // A relative path is found from the server root, as the server finds it.
    std::filesystem::copy_file(kInfoPlugin, root.Path("Plugins/info.so"));
    // The same library, listed once relative and once absolute, loads as two rows, because Load
    // does no duplicate check.
    Ini("Enabled=rel,abs\r\nrel=Plugins/info.so\r\nabs=" + kInfoPlugin + "\r\n");
    manager.Load();
    EXPECT_TRUE(ui.messages.empty());
    ASSERT_EQ(manager.Rows().size(), 2u);
    EXPECT_EQ(manager.Rows()[0],
              (PluginRow{"测试插件", "rel", "2.1", "韩梅", "用于控制台测试。", "Plugins/info.so"}));
    EXPECT_EQ(manager.Records()[1].handlerName, "abs");
    EXPECT_EQ(manager.Records()[1].libraryPath, kInfoPlugin);
}

TEST_F(PluginManagerTest, EmptyListShowsThePlaceholderAndDisableRefuses) {
    Ini("Enabled=\r\n");
    manager.Load();
    ASSERT_EQ(manager.Rows().size(), 1u);
    EXPECT_EQ(manager.Rows()[0], (PluginRow{"无任何插件", "-", "0.5.1", std::string(kMakerDomain),
                                            "Korva网站服务器", "-"}));
    EXPECT_TRUE(manager.Records().empty());
    // Index 0 fails the placeholder check. nullopt fails the earlier selection check.
    manager.Disable(0);
    manager.Disable(std::nullopt);
    EXPECT_EQ(ui.Texts(), (Texts{"当前没有任何启用的插件。", "请选择一个插件再进行操作。"}));
    EXPECT_EQ(ui.messages[0].caption, "插件管理");
}

TEST_F(PluginManagerTest, UnreadableMembersAreReportedAndShownOnlyWhenNothingLoads) {
    // An empty member, a member without a key, a non-library and a library
    // without the information entry point.
    root.Write("Plugins/fake.so", "not a library");
    // The empty member and "nokey" both give an empty path, so each shows as a load failure.
    Ini("Enabled=,nokey,fake,noinfo\r\nfake=" + root.Path("Plugins/fake.so") +
        "\r\nnoinfo=" + kNoInfoPlugin + "\r\n");
    manager.Load();
    EXPECT_EQ(ui.Texts(), (Texts{"无法加载插件：", "无法加载插件：",
                                 "无法加载插件：" + root.Path("Plugins/fake.so"),
                                 "无法获取插件信息：" + kNoInfoPlugin}));
    // Load's boxes use the caption "Error" rather than the manager's caption.
    EXPECT_EQ(ui.messages[0].caption, "Error");
    EXPECT_EQ(Column(0),
              (Texts{"无法加载 - ", "无法加载 - ", "无法加载 - " + root.Path("Plugins/fake.so"),
                     "无法加载 - " + kNoInfoPlugin}));
    EXPECT_EQ(Column(1), (Texts{"-", "-", "-", "-"}));

    // One readable plugin and the failure rows go; only the boxes told of them.
    Ini("Enabled=nokey,good\r\ngood=" + kInfoPlugin + "\r\n");
    ui.messages.clear();
    manager.Load();
    EXPECT_EQ(ui.Texts(), (Texts{"无法加载插件："}));
    EXPECT_EQ(Column(1), (Texts{"good"}));
}

TEST_F(PluginManagerTest, DisablingAFailureRowFindsNoPluginAndWritesNothing) {
    // The only row is a failure row whose handler column is "-".
    Ini("Enabled=nokey\r\n");
    manager.Load();
    ui.messages.clear();
    log.clear();
    ui.answer = MessageResult::Yes;
    const std::string before = root.Read("Config/Korva.ini");
    manager.Disable(0);
    EXPECT_EQ(ui.Texts(),
              (Texts{"你确定要禁用插件：无法加载 - (-) 吗？\r\n注意：插件本身不会被删除。",
                     "出现了未知错误。\r\n未找到插件。"}));
    EXPECT_EQ(root.Read("Config/Korva.ini"), before);
    // Only the confirmation box and the error box are in the log, and there is no restart.
    EXPECT_TRUE(log.size() == 2u);  // the two boxes, no restart
}

TEST_F(PluginManagerTest, DisableRemovesTheMemberAndItsKeyThenRestarts) {
    // The duplicate "a" produces two rows with the same handler name.
    Ini("Enabled=a,b,a\r\na=" + kInfoPlugin + "\r\nb=" + kInfoPlugin + "\r\n");
    manager.Load();
    ui.answer = MessageResult::No;
    // Answering No leaves the file unchanged.
    manager.Disable(0);
    EXPECT_EQ(Value("Enabled"), "a,b,a");

    ui.answer = MessageResult::Yes;
    log.clear();
    manager.Disable(0);
    // Only the first "a" leaves the list, but its key is deleted for both.
    EXPECT_EQ(Value("Enabled"), "b,a");
    EXPECT_EQ(Value("a"), "<missing>");
    EXPECT_EQ(log, (EventLog{"box:你确定要禁用插件：测试插件(a) 吗？\r\n注意：插件本身不会被删除。",
                             "wait-open", "stop", "start", "wait-close", "box:插件已经禁用。",
                             // The remaining "a" lost its key with the first one.
                             "box:无法加载插件："}));
    // The failure row for the remaining "a" is dropped because "b" loads.
    EXPECT_EQ(Column(1), (Texts{"b"}));
}

TEST_F(PluginManagerTest, AddRefusals) {
    Ini("Enabled=\r\n");
    manager.Load();
    struct Case {
        std::string file;
        std::optional<std::string> name;
        Texts boxes;
    };
    root.Write("Plugins/fake.so", "not a library");
    // The cases run in order against the same manager, and none of them may write, so the file is
    // compared once at the end.
    const Case cases[] = {
        {"", "x", {}},  // dialog cancelled
        {root.Path("Plugins/fake.so"), "x", {"无法载入此文件。"}},
        {kNoInfoPlugin, "x", {"此文件不是有效的 KVAPI 插件。"}},
        {kInfoPlugin, std::nullopt, {}},  // prompt cancelled
        {kInfoPlugin, "", {"请输入处理映射名称。"}},
        {kInfoPlugin, "ENABLED", {"请输入处理映射名称。"}},
        {kInfoPlugin, "buffersize", {"处理映射名称不能使用保留的名称：buffersize"}},
        // The placeholder row's "-" counts as an existing name.
        {kInfoPlugin, "-", {"输入的处理映射名称已经存在。\r\n请重新指定一个新的。"}},
    };
    const std::string before = root.Read("Config/Korva.ini");
    for (const Case& c : cases) {
        ui.messages.clear();
        // The fake UI returns this file from the open dialog and these answers from the prompt.
        ui.pickedFile = c.file;
        ui.promptAnswers = {c.name};
        manager.Add();
        EXPECT_EQ(ui.Texts(), c.boxes) << c.file << " " << c.name.value_or("<cancel>");
        for (const auto& m : ui.messages) EXPECT_EQ(m.caption, "添加插件");
    }
    EXPECT_EQ(root.Read("Config/Korva.ini"), before);
    // Any events left in the log are boxes, never restart steps.
    EXPECT_TRUE(log.empty() || log.back().starts_with("box:"));
}

TEST_F(PluginManagerTest, AddPutsTheNewPluginFirstThenReloadsRestartsAndReports) {
    std::filesystem::copy_file(kInfoPlugin, root.Path("Plugins/info.so"));
    Ini("Enabled=a,b\r\na=Plugins/info.so\r\nb=" + kInfoPlugin + "\r\n");
    manager.Load();
    int reloads = 0;
    // Each reload is recorded in the shared log, so its position relative to the restart can be
    // checked.
    manager.onRowsChanged = [&] { log.push_back("reload"), ++reloads; };

    // The same library, spelled relative in the file and absolute by the dialog.
    ui.pickedFile = root.Path("Plugins/info.so");
    ui.promptAnswers = {"new"};
    manager.Add();
    EXPECT_EQ(ui.Texts(), (Texts{"已经存在此插件了。"}));

    std::filesystem::copy_file(kInfoPlugin, root.Path("Plugins/other.so"));
    ui.pickedFile = root.Path("Plugins/other.so");
    // "b" is already a handler name, even though the library file is a new one.
    ui.promptAnswers = {"b"};
    manager.Add();
    EXPECT_EQ(ui.Texts().back(), "输入的处理映射名称已经存在。\r\n请重新指定一个新的。");

    log.clear();
    // The picked file is still other.so from the previous step.
    ui.promptAnswers = {"new"};
    manager.Add();
    EXPECT_EQ(Value("Enabled"), "new,a,b");
    EXPECT_EQ(Value("new"), root.Path("Plugins/other.so"));
    // Exactly one reload comes before the restart; it is the Load that Add calls.
    EXPECT_EQ(log, (EventLog{"reload", "wait-open", "stop", "start", "wait-close",
                             "box:添加插件成功。"}));
    EXPECT_EQ(Column(1), (Texts{"new", "a", "b"}));
    // The fake records each prompt as "title|text" together with its flag.
    EXPECT_EQ(ui.prompts.back(),
              (std::pair<std::string, bool>{"处理映射|请为新插件创建一个处理映射名称。", false}));
}

TEST_F(PluginManagerTest, AddThatCannotBeSavedIsReportedWithoutRestart) {
    Ini("Enabled=\r\n");
    manager.Load();
    // A file in place of the Config directory makes saving fail.
    std::filesystem::remove_all(root.Path("Config"));
    root.Write("Config", "a file where the directory should be");
    ui.pickedFile = kInfoPlugin;
    ui.promptAnswers = {"p"};
    manager.Add();
    ASSERT_EQ(ui.messages.size(), 1u);
    // Only the save-failure box appears, with no restart and no success box.
    EXPECT_TRUE(ui.messages[0].text.starts_with("无法保存设置到 " + root.Path("Config/Korva.ini")));
    EXPECT_TRUE(log.size() == 1u);
}

}  // namespace
}  // namespace korva::console::config
