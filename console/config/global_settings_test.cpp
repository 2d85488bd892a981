/*
 * Tests loading and applying the global settings form against Config/Korva.ini under a temporary
 * server root. Each test builds a form, runs ApplyGlobalSettings, or LoadGlobalSettings followed
 * by FormFromSettings, then checks the message boxes, the order of boxes and service commands, and
 * the values read back from the file. The fixture gives ui and service the same event log, so one
 * list shows how boxes and restart steps interleave.
 */
#include "console/config/global_settings.h"

#include <gtest/gtest.h>

#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"
#include "platform/profile.h"

namespace korva::console::config {
namespace {

using testing::EventLog;
using testing::FakeServiceCommands;
using testing::RecordingLauncher;
using testing::RecordingUi;
using testing::TempRoot;
using Texts = std::vector<std::string>;

constexpr const char* kMaxConnWarning = "最大连接数不应该超过 30000。";
constexpr const char* kLimitWarning = "POST 限制大小不可为 0 或负值。";
constexpr const char* kBufferWarning = "插件缓冲大小不可为 0 或负值。";
constexpr const char* kSaved = "最新设置已保存生效。";

class GlobalSettingsTest : public ::testing::Test {
  protected:
    // ui and service both record into log, so a test can compare one ordered list that holds boxes
    // and service commands together.
    GlobalSettingsTest() : ui(&log), service(&log) {}

    std::string Ini() const { return root.Path("Config/Korva.ini"); }
    std::string Value(const char* section, const char* key) const {
        // The "<missing>" default lets a check tell an absent key apart from a key stored with an
        // empty value.
        return ReadValue(Ini(), section, key, "<missing>");
    }
    static GlobalSettingsForm Form(std::string maxConn, std::string limitPost, std::string buffer) {
        GlobalSettingsForm f;
        f.maxConn = std::move(maxConn);
        f.limitPost = std::move(limitPost);
        f.pluginBufferSize = std::move(buffer);
        // A fixed admin address keeps the cases apart only by the three numeric boxes.
        f.serverAdmin = "admin@example.org";
        return f;
    }

    // Members are built in declaration order, so log exists before ui and service receive its
    // address in the constructor.
    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
};

TEST_F(GlobalSettingsTest, LoadUsesDefaultsAndShowsNonNumbersAsZero) {
    // LimitBodySize holds a non-number and shows as "0", and EnableGZIP=no reads as false; the
    // absent keys take their defaults of 30000, 64, kDefaultServerAdmin and true.
    root.Write("Config/Korva.ini", "[Settings]\r\nLimitBodySize=abc\r\nEnableGZIP=no\r\n");
    const GlobalSettingsForm f = FormFromSettings(LoadGlobalSettings(Ini()));
    EXPECT_EQ(f.maxConn, "30000");
    EXPECT_EQ(f.limitPost, "0");
    EXPECT_EQ(f.pluginBufferSize, "64");
    EXPECT_EQ(f.serverAdmin, kDefaultServerAdmin);
    EXPECT_TRUE(f.writeAccessLog);
    EXPECT_FALSE(f.enableGzip);
    EXPECT_TRUE(f.directoryListing);
}

TEST_F(GlobalSettingsTest, ApplyCorrectsOutOfRangeBoxesWithOneWarningEach) {
    struct Case {
        const char *maxConn, *limitPost, *buffer;
        Texts warnings;
        const char *storedMaxConn, *storedLimit, *storedBuffer;
    };
    // Columns are the three box inputs, the warnings expected in box order (connections, POST
    // limit, buffer), then the stored values. Only a count above 30000 is capped, so "-5" and
    // "abc" are stored as typed. A limit or buffer that is zero, negative, empty or non-numeric is
    // reset to 8192 or 64. For example, "99999999999 / x / -3" raises all three warnings and
    // stores 30000, 8192 and 64.
    const Case cases[] = {
        {"30001", "8192", "64", {kMaxConnWarning}, "30000", "8192", "64"},
        {"30000", "8192", "64", {}, "30000", "8192", "64"},
        {"-5", "1", "1", {}, "-5", "1", "1"},
        {"abc", "8192", "64", {}, "abc", "8192", "64"},
        {"100", "0", "64", {kLimitWarning}, "100", "8192", "64"},
        {"100", "-1", "64", {kLimitWarning}, "100", "8192", "64"},
        {"100", "", "64", {kLimitWarning}, "100", "8192", "64"},
        {"100", "8192", "0", {kBufferWarning}, "100", "8192", "64"},
        {"99999999999",
         "x",
         "-3",
         {kMaxConnWarning, kLimitWarning, kBufferWarning},
         "30000",
         "8192",
         "64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.maxConn) + " / " + c.limitPost + " / " + c.buffer);
        // The INI persists across cases, but each case rewrites all three keys, so only the
        // recorded boxes need clearing.
        ui.messages.clear();
        GlobalSettingsForm form = Form(c.maxConn, c.limitPost, c.buffer);
        ApplyGlobalSettings(Ini(), form, ui, service);

        Texts expected = c.warnings;
        expected.push_back(kSaved);
        EXPECT_EQ(ui.Texts(), expected);
        // Only the leading warning boxes carry the warning caption and icon; the final box is
        // always the information box for the save.
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_EQ(ui.messages[i].caption, "警告");
            EXPECT_EQ(ui.messages[i].style.icon, MessageIcon::Warning);
        }
        EXPECT_EQ(ui.messages.back().caption, "Korva网站服务器");
        EXPECT_EQ(ui.messages.back().style.icon, MessageIcon::Information);
        // The boxes show what was written.
        EXPECT_EQ(form.maxConn, c.storedMaxConn);
        EXPECT_EQ(Value("Settings", "MaxConn"), c.storedMaxConn);
        EXPECT_EQ(Value("Settings", "LimitBodySize"), c.storedLimit);
        EXPECT_EQ(Value("Plugins", "BufferSize"), c.storedBuffer);
    }
}

TEST_F(GlobalSettingsTest, ApplyWritesEverySettingInOrderAndClearedSwitchesAsFalse) {
    GlobalSettingsForm form = Form("500", "1024", "128");
    form.writeAccessLog = false;
    form.enableGzip = true;
    form.directoryListing = false;
    form.serverAdmin = "管理员 ops@example.org";
    ApplyGlobalSettings(Ini(), form, ui, service);

    // In a fresh file, keys are appended in the order they are written, so this checks the write
    // order. BufferSize goes to [Plugins] and is not listed here.
    EXPECT_EQ(platform::profile::KeyNames(Ini(), "Settings"),
              (Texts{"LimitBodySize", "WriteAccessLog", "EnableGZIP", "ServerAdmin", "MaxConn",
                     "DirectoryListing"}));
    // Cleared switches are written as "False" rather than removed, so a later load does not fall
    // back to the true defaults.
    EXPECT_EQ(Value("Settings", "WriteAccessLog"), "False");
    EXPECT_EQ(Value("Settings", "EnableGZIP"), "True");
    EXPECT_EQ(Value("Settings", "DirectoryListing"), "False");
    EXPECT_EQ(Value("Settings", "ServerAdmin"), "管理员 ops@example.org");
    EXPECT_EQ(Value("Plugins", "BufferSize"), "128");
    // Reading the file back confirms that the stored text parses into the same typed values.
    const GlobalSettings back = LoadGlobalSettings(Ini());
    EXPECT_FALSE(back.writeAccessLog);
    EXPECT_FALSE(back.directoryListing);
    EXPECT_EQ(back.maxConn, 500);
}

TEST_F(GlobalSettingsTest, ApplyRestartsBehindTheWaitWindowBeforeReportingSuccess) {
    GlobalSettingsForm form = Form("100", "100", "100");
    ApplyGlobalSettings(Ini(), form, ui, service);
    // The stop and start run between opening and closing the wait window, and the success box
    // appears only after the window closes.
    EXPECT_EQ(log,
              (EventLog{"wait-open", "stop", "start", "wait-close", std::string("box:") + kSaved}));
}

TEST_F(GlobalSettingsTest, RestrictedModeSavesThenShowsPermissionBoxAndSuccess) {
    // In restricted mode the settings are still written; an error-icon permission box comes first
    // and the success box follows.
    service.restricted = true;
    GlobalSettingsForm form = Form("1234", "100", "100");
    ApplyGlobalSettings(Ini(), form, ui, service);

    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0].caption, "权限警告");
    EXPECT_EQ(ui.messages[0].text,
              "Korva网站服务器 所需要的权限不足，因此只能保存设置。\r\n"
              "请手动重新启动服务，或给予 Korva网站服务器 足够权限。");
    EXPECT_EQ(ui.messages[0].style.icon, MessageIcon::Error);
    EXPECT_EQ(ui.messages[1].text, kSaved);
    EXPECT_EQ(Value("Settings", "MaxConn"), "1234");
    // No service command was run.
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(GlobalSettingsTest, FailedWriteIsReportedInsteadOfSuccessAndDoesNotRestart) {
    // The directory does not exist, so the write fails with ENOENT. The log then holds only the
    // error box with the path and the system message: there is no restart and no success box.
    const std::string missing = root.Path("NoConfigDir/Korva.ini");
    GlobalSettingsForm form = Form("100", "100", "100");
    ApplyGlobalSettings(missing, form, ui, service);
    EXPECT_EQ(log, (EventLog{"box:无法保存设置到 " + missing + "：\r\nNo such file or directory"}));
    EXPECT_EQ(ui.messages.at(0).style.icon, MessageIcon::Error);
}

TEST_F(GlobalSettingsTest, PluginFilesOpenInTheTextEditor) {
    RecordingLauncher launcher;
    // The plugin files resolve under Plugins/ of the temporary root.
    const ServerRoot server{root.Dir()};
    // The three kinds map in order to ISAPI.ini, fcgi_bridge.ini and Rewrite.ini.
    for (PluginIni which : {PluginIni::Isapi, PluginIni::FastCgi, PluginIni::Rewrite}) {
        OpenPluginIni(server, which, launcher, ui);
    }
    EXPECT_EQ(launcher.opened,
              (Texts{root.Path("Plugins/ISAPI.ini"), root.Path("Plugins/fcgi_bridge.ini"),
                     root.Path("Plugins/Rewrite.ini")}));
    // Each file is recorded in opened and none in launches, and no box is shown when opening
    // succeeds.
    EXPECT_TRUE(launcher.launches.empty());
    EXPECT_TRUE(ui.messages.empty());

    // Nothing can open it: the box names the file.
    launcher.result = false;
    // With result set to false the open fails, and the single box names the full path of the file
    // that could not be opened.
    OpenPluginIni(server, PluginIni::Rewrite, launcher, ui);
    EXPECT_EQ(ui.Texts(),
              (Texts{"找不到可以打开此文件的程序：\r\n" + root.Path("Plugins/Rewrite.ini")}));
}

}  // namespace
}  // namespace korva::console::config
