/*
 * Tests CertificateManager against a temporary server root. RecordingUi supplies picked files,
 * prompt answers and a message-box answer, and records every box; it shares an EventLog with
 * FakeServiceCommands, so the order of boxes and service steps can be checked together. Each test
 * starts from a Korva.ini holding only [Settings] MaxConn=100, which deletes must leave intact.
 */
#include "console/config/certificates.h"

#include <gtest/gtest.h>

#include "console/tests/fakes.h"
#include "console/tests/temp_root.h"

namespace korva::console::config {
namespace {

using testing::EventLog;
using testing::FakeServiceCommands;
using testing::RecordingUi;
using testing::TempRoot;
using Texts = std::vector<std::string>;

class CertificatesTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order (root, log, ui, service, manager), so the root
    // directory and the log exist before the fakes and the manager take them.
    CertificatesTest() : ui(&log), service(&log), manager(ServerRoot{root.Dir()}, ui, service) {
        root.Write("Config/Korva.ini", "[Settings]\r\nMaxConn=100\r\n");
    }

    // The "<missing>" default tells a missing key apart from an empty value.
    std::string Value(const std::string& section, const char* key) const {
        return ReadValue(root.Path("Config/Korva.ini"), section, key, "<missing>");
    }
    Texts Names() const {
        Texts out;
        for (const auto& row : manager.Rows()) out.push_back(row.columns[0]);
        return out;
    }
    // Answers for one add: three files, then the password and name prompts.
    void Answers(std::optional<std::string> password, std::optional<std::string> name,
                 const std::string& file = "/certs/site.pem") {
        ui.pickedFile = file;
        ui.promptAnswers = {password, name};
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
    CertificateManager manager;
};

// good is complete, noca has an empty CA, the empty member names nothing, and missing has no
// section: three boxes in list order, and only good becomes a row.
TEST_F(CertificatesTest, LoadListsCompleteSectionsAndReportsIncompleteOnes) {
    root.Write("Config/Korva.ini",
               "[SSL]\r\nEnabled=good,noca,,missing\r\n"
               "[good]\r\nFile=/c/a.crt\r\nCA=/c/ca.crt\r\nKeyFile=/c/a.key\r\nKeyPassword=pw\r\n"
               "[noca]\r\nFile=/c/b.crt\r\nCA=\r\nKeyFile=/c/b.key\r\n");
    manager.Load();
    EXPECT_EQ(ui.Texts(), (Texts{"无法加载SSL证书.\r\nnoca", "无法加载SSL证书.\r\n",
                                 "无法加载SSL证书.\r\nmissing"}));
    EXPECT_EQ(ui.messages[0].caption, "SSL Error");
    ASSERT_EQ(manager.Rows().size(), 1u);
    EXPECT_EQ(manager.Rows()[0].columns,
              (std::array<std::string, 5>{"good", "/c/a.crt", "/c/ca.crt", "/c/a.key", "pw"}));
    ASSERT_EQ(manager.Records().size(), 1u);
}

TEST_F(CertificatesTest, EmptyListShowsThePlaceholderAndDeleteRefuses) {
    manager.Load();
    ASSERT_EQ(manager.Rows().size(), 1u);
    EXPECT_TRUE(manager.Rows()[0].placeholder);
    EXPECT_EQ(manager.Rows()[0].columns,
              (std::array<std::string, 5>{"无任何证书", "-", "-", "-", "-"}));
    // Index 0 is in range, so this reaches the placeholder box; nullopt stops at the selection
    // check.
    manager.Delete(0);
    manager.Delete(std::nullopt);
    EXPECT_EQ(ui.Texts(), (Texts{"当前没有安装任何的证书。", "请选择一个证书再进行操作。"}));
}

TEST_F(CertificatesTest, AddWritesTheSectionThenTheListAndRestarts) {
    manager.Load();
    Answers(std::nullopt, "main");  // a cancelled password prompt is an empty password
    manager.Add();
    EXPECT_EQ(Value("main", "File"), "/certs/site.pem");
    EXPECT_EQ(Value("main", "CA"), "/certs/site.pem");
    EXPECT_EQ(Value("main", "KeyFile"), "/certs/site.pem");
    EXPECT_EQ(Value("main", "KeyPassword"), "");
    EXPECT_EQ(Value("SSL", "Enabled"), "main");
    // RestartToApply logs the wait window and the stop and start around it; the info box comes
    // last.
    EXPECT_EQ(log, (EventLog{"wait-open", "stop", "start", "wait-close", "box:新证书添加完成。"}));
    EXPECT_EQ(ui.prompts[0],
              (std::pair<std::string, bool>{
                  "私钥密码|请输入与证书私钥匹配的密码。\r\n如果没有设置，可以留空。", true}));
    EXPECT_EQ(Names(), (Texts{"main"}));

    Answers("secret", "second");
    manager.Add();
    EXPECT_EQ(Value("SSL", "Enabled"), "main,second");
    EXPECT_EQ(Value("second", "KeyPassword"), "secret");
}

TEST_F(CertificatesTest, AddRefusesEmptyReservedAndServerSectionNames) {
    manager.Load();
    const std::string before = root.Read("Config/Korva.ini");
    // A nullopt name is a cancelled prompt; "eNaBlEd" is the reserved list name in mixed case; the
    // server sections are matched without case.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "证书的友好名称不能为空！"},
        {"", "证书的友好名称不能为空！"},
        {"eNaBlEd", "证书的友好名称不能为空！"},
        // Deleting such a certificate would delete the server's own section.
        {"settings", "证书的友好名称不能使用服务器配置节的名称：settings"},
        {"SSL", "证书的友好名称不能使用服务器配置节的名称：SSL"},
    };
    for (const auto& [name, box] : cases) {
        ui.messages.clear();
        Answers("pw", name);
        manager.Add();
        EXPECT_EQ(ui.Texts(), (Texts{box}));
        EXPECT_EQ(ui.messages[0].caption, "Error");
    }
    ui.messages.clear();
    // With an empty pick the first dialog counts as cancelled: no box, and the file stays byte for
    // byte as before.
    ui.pickedFile = "";  // the first dialog cancelled
    manager.Add();
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(root.Read("Config/Korva.ini"), before);
}

TEST_F(CertificatesTest, DuplicateNameIsListedTwiceAndOneDeleteLeavesAnIncompleteMember) {
    manager.Load();
    Answers("", "dup", "/old.pem");
    manager.Add();
    Answers("", "dup", "/new.pem");
    manager.Add();
    EXPECT_EQ(Value("SSL", "Enabled"), "dup,dup");
    ASSERT_EQ(manager.Rows().size(), 2u);
    // The second add rewrote the shared section, so both rows show /new.pem.
    EXPECT_EQ(manager.Rows()[0].columns[1], "/new.pem");
    EXPECT_EQ(manager.Rows()[1].columns[1], "/new.pem");

    ui.answer = MessageResult::Yes;
    log.clear();
    // Deleting row 1 removes the first list member and the whole section; the Load that follows
    // reports the remaining member, leaving no records and no placeholder.
    manager.Delete(1);
    EXPECT_EQ(Value("SSL", "Enabled"), "dup");
    EXPECT_EQ(Value("dup", "File"), "<missing>");
    EXPECT_EQ(log, (EventLog{"box:你确定要删除证书引用：dup 吗？\r\n注意：证书文件本身不会被删除。",
                             "box:无法加载SSL证书.\r\ndup", "wait-open", "stop", "start",
                             "wait-close", "box:已经删除该证书引用。"}));
    EXPECT_TRUE(manager.Records().empty());
    EXPECT_TRUE(manager.Rows().empty());  // no placeholder: the list is not empty, only unreadable
    EXPECT_EQ(Value("Settings", "MaxConn"), "100");
}

TEST_F(CertificatesTest, DeleteOfAnOutdatedRowWritesNothing) {
    root.Write("Config/Korva.ini", "[SSL]\r\nEnabled=a\r\n[a]\r\nFile=f\r\nCA=c\r\nKeyFile=k\r\n");
    manager.Load();
    // Someone emptied the list behind the console's back.
    root.Write("Config/Korva.ini", "[SSL]\r\nEnabled=\r\n");
    // With No only the confirmation appears; with Yes the emptied list stops the delete before any
    // write or restart.
    ui.answer = MessageResult::No;
    manager.Delete(0);
    EXPECT_EQ(ui.Texts().size(), 1u);
    ui.answer = MessageResult::Yes;
    manager.Delete(0);
    EXPECT_EQ(ui.Texts().back(), "出现了未知错误。");
    EXPECT_EQ(root.Read("Config/Korva.ini"), "[SSL]\r\nEnabled=\r\n");
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](auto& e) { return e == "stop"; }));
}

}  // namespace
}  // namespace korva::console::config
