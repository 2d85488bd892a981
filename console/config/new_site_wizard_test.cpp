/*
 * Tests the wizard against a temporary server root, a recording UI and a fake service. The UI and
 * the service append to one shared EventLog, so the order of boxes and restart steps can be
 * checked. The tests cover the check on each page, navigation and the summary, and the
 * prefix-based duplicate check. They also cover the written file, the refusal of names that are
 * not plain file names, partial writes that leave a file behind, and the cancel confirmation.
 */
#include "console/config/new_site_wizard.h"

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
using Result = NewSiteWizard::Result;

// This must match Finish's text exactly, because the boxes are compared by their text.
constexpr const char* kWriteFailed =
    "保存配置时发生了错误。\r\n请确保输入的信息中不包含非法字符或者管理器是否拥有权限。";

// Finish reads only the domain at column 1 and the port at column 3. The other columns hold filler
// values.
SiteRow Row(std::string domain, std::string port) {
    return {
        {"n", std::move(domain), "0.0.0.0", std::move(port), "/d", "i", "否", ""}, false, false};
}

class NewSiteWizardTest : public ::testing::Test {
  protected:
    // The UI and the service share one log, so a single sequence records boxes and restart steps
    // together.
    NewSiteWizardTest() : ui(&log), service(&log) {}

    // Every call builds a new wizard on the same temporary root, so files written by one wizard
    // are seen by the next.
    std::unique_ptr<NewSiteWizard> Wizard(std::vector<SiteRow> rows = {},
                                          ProfileWriter& writer = FileProfileWriter()) {
        return std::make_unique<NewSiteWizard>(ServerRoot{root.Dir()}, std::move(rows), ui, service,
                                               writer);
    }
    // Fills every page and walks to the finish page.
    static void ToFinish(NewSiteWizard& w, const std::string& name, const std::string& domain,
                         const std::string& port) {
        w.fields.name = name;
        w.fields.domain = domain;
        w.fields.port = port;
        // A non-empty docRoot lets step 3 pass. The default IP and default pages let steps 2 and 4
        // pass.
        w.fields.docRoot = "/srv/new";
        while (w.Step() < NewSiteWizard::kFinish) ASSERT_EQ(w.Next(), Result::Moved);
    }
    std::string Value(const std::string& site, const char* key) const {
        // The value is read back from Hosts/<site>.ini in section VirtualHost. "<missing>" marks a
        // key that is absent.
        return ReadValue(root.Path("Hosts/" + site + ".ini"), "VirtualHost", key, "<missing>");
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
};

// Each case starts from all fields valid and walks to its step. It then changes a single field, so
// any box can only come from that field.
TEST_F(NewSiteWizardTest, EachStepChecksItsFieldsUntyped) {
    struct Case {
        int step;
        // A pointer to member lets one table set any of the string fields.
        std::string NewSiteWizard::Fields::*field;
        const char* value;
        const char* box;  // null: passes
    };
    using F = NewSiteWizard::Fields;
    const Case cases[] = {
        {1, &F::name, "", "站点名字不能为空！"},
        {1, &F::name, "   ", nullptr},  // blanks only pass: no trimming
        {2, &F::domain, "", "站点域名或IP端口不能为空！"},
        {2, &F::ip, "", "站点域名或IP端口不能为空！"},
        {2, &F::port, "0", "站点域名或IP端口不能为空！"},
        {2, &F::port, "", "站点域名或IP端口不能为空！"},
        {2, &F::port, "http", "站点域名或IP端口不能为空！"},
        {2, &F::port, "8080", nullptr},
        {3, &F::docRoot, "", "网站主目录不能为空！"},
        {4, &F::defaultPages, "", "默认页面不能为空！"},
    };
    for (const Case& c : cases) {
        auto w = Wizard();
        // The values follow the Fields order: name, domain, ip, port, docRoot, defaultPages,
        // allowPlugins.
        w->fields = {"site", "example.org", "0.0.0.0", "80", "/srv", "index.html", false};
        while (w->Step() < c.step) ASSERT_EQ(w->Next(), Result::Moved);
        w->fields.*c.field = c.value;
        // The list is cleared so that only the box from this Next is compared.
        ui.messages.clear();
        const Result r = w->Next();
        if (c.box) {
            EXPECT_EQ(r, Result::Stayed) << c.value;
            EXPECT_EQ(w->Step(), c.step);
            EXPECT_EQ(ui.Texts(), (Texts{c.box}));
            EXPECT_EQ(ui.messages[0].caption, "新建网站向导");
        } else {
            EXPECT_EQ(r, Result::Moved) << c.value;
            EXPECT_TRUE(ui.messages.empty());
        }
    }
}

TEST_F(NewSiteWizardTest, OpensOnWelcomeWithDefaultsAndBackNeverClears) {
    auto w = Wizard();
    EXPECT_EQ(w->Step(), 0);
    EXPECT_FALSE(w->BackVisible());
    EXPECT_EQ(w->fields.ip, "0.0.0.0");
    EXPECT_EQ(w->fields.port, "80");
    EXPECT_EQ(w->fields.defaultPages,
              "index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,index.htm");
    // Back on the welcome page does nothing.
    w->Back();
    EXPECT_EQ(w->Step(), 0);

    ToFinish(*w, "n", "example.org", "80");
    EXPECT_EQ(w->NextCaption(), "完成(&F)");
    EXPECT_EQ(w->Summary(),
              "名称: n\r\n域名: example.org\r\n绑定IP: 0.0.0.0, 端口: 80\r\n主目录: /srv/new\r\n"
              "默认页面: index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,"
              "index.htm\r\n允许插件: 否\r\n");
    // Back from the finish page and Next again rebuild the overview.
    w->Back();
    EXPECT_EQ(w->Step(), 5);
    EXPECT_EQ(w->NextCaption(), "下一步(&N) >");
    // These changes are made on page 5, before re-entering the finish page, so they must appear in
    // the rebuilt summary.
    w->fields.allowPlugins = true;
    w->fields.port = "8081";
    EXPECT_EQ(w->Next(), Result::Moved);
    EXPECT_NE(w->Summary().find("端口: 8081\r\n"), std::string::npos);
    EXPECT_TRUE(w->Summary().ends_with("允许插件: 是\r\n"));
    while (w->Step() > 0) w->Back();
    EXPECT_FALSE(w->BackVisible());
    // Stepping all the way back to welcome leaves the entered fields in place.
    EXPECT_EQ(w->fields.name, "n");
    EXPECT_EQ(NewSiteWizard::Header(3).title, "选择主目录");
}

TEST_F(NewSiteWizardTest, DuplicateCheckComparesBeginningsFromTheFirstMatchingDomainDown) {
    const std::vector<SiteRow> rows = {Row("other.org", "80"), Row("example.org", "8080"),
                                       Row("zzz.org", "443")};
    struct Case {
        const char* domain;
        const char* port;
        bool refused;
    };
    const Case cases[] = {
        {"example.org", "8080", true},
        {"example.org", "80", true},  // 8080 begins with 80
        {"example", "443", true},     // a later row's port, below the matching domain
        {"other.org", "443", true},   // any row below the first matching domain
        {"example.org", "81", false},
        {"zzz.org", "80", false},  // rows above the matching domain are not looked at
        {"new.org", "80", false},
    };
    for (const Case& c : cases) {
        auto w = Wizard(rows);
        // The name differs for each case, so the existing-file check never interferes. It also
        // gives each refusal a file name to prove absent.
        const std::string name = std::string("site-") + c.domain + "-" + c.port;
        ToFinish(*w, name, c.domain, c.port);
        ui.messages.clear();
        const Result r = w->Next();
        EXPECT_EQ(r == Result::Stayed, c.refused) << c.domain << ":" << c.port;
        if (c.refused) {
            EXPECT_EQ(ui.Texts(), (Texts{"该域名已经在其他配置文件中使用。请再确认一下。"}));
            // A duplicate is refused before anything is written.
            EXPECT_FALSE(std::filesystem::exists(root.Path("Hosts/" + name + ".ini")));
        }
    }
}

TEST_F(NewSiteWizardTest, FinishWritesTheSiteRestartsAndCloses) {
    auto w = Wizard();
    // A name of blanks passes step 1 and the file-name check, and becomes the file "   .ini".
    ToFinish(*w, "   ", "example.org", "8080");
    w->fields.allowPlugins = true;
    EXPECT_EQ(w->Next(), Result::Finished);
    // All four restart events come before the success box.
    EXPECT_EQ(log,
              (EventLog{"wait-open", "stop", "start", "wait-close", "box:恭喜您，站点创建成功！"}));
    // The keys appear in the order Finish writes them, each line ending in CRLF.
    EXPECT_EQ(root.Read("Hosts/   .ini"),
              "[VirtualHost]\r\nauthority=example.org\r\ndoc_root=/srv/new\r\n"
              "default_pages=index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,"
              "index.htm\r\nbind_port=8080\r\nbind_ip=0.0.0.0\r\nrun_level=exec\r\n");

    // The same name again is refused before anything is written.
    auto again = Wizard();
    // A different domain and port leave only the existing-file check to refuse this wizard. The
    // first file is shown to be untouched.
    ToFinish(*again, "   ", "other.org", "81");
    ui.messages.clear();
    EXPECT_EQ(again->Next(), Result::Stayed);
    EXPECT_EQ(ui.Texts(), (Texts{"该网站已经存在，请再确认一下。"}));
    EXPECT_EQ(Value("   ", "authority"), "example.org");
}

TEST_F(NewSiteWizardTest, ANameThatIsNoPlainFileNameFailsLikeAFailedWrite) {
    // These names contain a path separator, a colon or characters that Windows forbids in file
    // names.
    for (const char* name : {"../escape", "a/b", "c:d", "what?", "a|b"}) {
        auto w = Wizard();
        ToFinish(*w, name, "example.org", "80");
        ui.messages.clear();
        log.clear();
        EXPECT_EQ(w->Next(), Result::Stayed);
        EXPECT_EQ(ui.Texts(), (Texts{kWriteFailed})) << name;
        // The log holds only the error box, so no restart took place.
        EXPECT_EQ(log.size(), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(root.Path("escape.ini")));
    EXPECT_TRUE(std::filesystem::is_empty(root.Path("Hosts")));
}

// This writer lets the first `left` writes through and then fails with ENOSPC, to simulate a disk
// filling up in the middle of a site.
class FailAfter : public ProfileWriter {
  public:
    bool Write(const std::string& file, std::string_view section, std::string_view key,
               std::string_view value) override {
        if (left == 0) {
            errno = ENOSPC;
            return false;
        }
        --left;
        return WriteValue(file, section, key, value);
    }
    // With 2, authority and doc_root are written, and bind_port, bind_ip and the rest fail.
    int left = 2;
};

TEST_F(NewSiteWizardTest, PartialWriteStaysAndTheLeftoverFileBlocksASecondFinish) {
    FailAfter writer;
    auto w = Wizard({}, writer);
    ToFinish(*w, "half", "example.org", "80");
    EXPECT_EQ(w->Next(), Result::Stayed);
    EXPECT_EQ(ui.Texts(), (Texts{kWriteFailed}));
    // A failed finish leaves the wizard on the finish page.
    EXPECT_EQ(w->Step(), NewSiteWizard::kFinish);
    EXPECT_EQ(Value("half", "doc_root"), "/srv/new");
    EXPECT_EQ(Value("half", "bind_ip"), "<missing>");
    EXPECT_EQ(std::count(log.begin(), log.end(), "stop"), 0);

    // Even when every write would now succeed, the leftover half file makes Finish refuse the site
    // as existing.
    writer.left = 100;
    EXPECT_EQ(w->Next(), Result::Stayed);
    EXPECT_EQ(ui.Texts().back(), "该网站已经存在，请再确认一下。");
}

TEST_F(NewSiteWizardTest, CancelAsksAndOnlyYesCloses) {
    auto w = Wizard();
    // This answer is what the UI returns for the confirmation box.
    ui.answer = MessageResult::No;
    EXPECT_FALSE(w->ConfirmCancel());
    ui.answer = MessageResult::Yes;
    EXPECT_TRUE(w->ConfirmCancel());
    EXPECT_EQ(ui.Texts(), Texts(2, "确定要取消向导吗？\r\n注意：您所做的更改不会被保存！"));
    // Cancelling writes no site file.
    EXPECT_TRUE(std::filesystem::is_empty(root.Path("Hosts")));
}

}  // namespace
}  // namespace korva::console::config
