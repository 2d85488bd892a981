/*
 * Tests SiteList and SaveSite against a temporary server root on disk. The recording UI and the
 * fake service share one EventLog, so message boxes and the stop and start of a restart appear in
 * a single ordered trace. Each test writes Hosts files directly, runs the code, then checks the
 * rows, message texts and captions, and reads the files' keys back through ReadValue.
 */
#include "console/config/sites.h"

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

// Holds every required key; the upper-case run level checks the case-insensitive mapping, and
// tests append use_ssl or ssl_section where they need them.
constexpr const char* kComplete =
    "[VirtualHost]\r\nauthority=*.example.org\r\nbind_ip=0.0.0.0\r\nbind_port=8080\r\n"
    "doc_root=/srv/www\r\ndefault_pages=index.html\r\nrun_level=EXEC\r\n";
// The same message appears whether the name check or the writer refused a write.
constexpr const char* kWriteFailed =
    "发生了未知错误。\r\n请确认输入的信息不包含 \\/:*?\"<>| 等非法字符或者是否有足够权限。";

class SitesTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so root and log exist before ui, service and sites,
    // which take them.
    SitesTest() : ui(&log), service(&log), sites(ServerRoot{root.Dir()}, ui, service) {}

    // Reads through the lower-case ".ini" path, and "<missing>" tells an absent key apart from an
    // empty one.
    std::string Value(const std::string& site, const char* key) const {
        return ReadValue(root.Path("Hosts/" + site + ".ini"), "VirtualHost", key, "<missing>");
    }
    // A form with every required field filled, SSL off and no certificates, which saves without
    // any error.
    SiteEditorForm Form(const std::string& name) const {
        SiteEditorForm f;
        f.name = name;
        f.domain = "example.org";
        f.ip = "127.0.0.1";
        f.port = "81";
        f.docRoot = "/srv/site";
        f.defaultPages = "index.html";
        return f;
    }
    std::vector<std::string> HostsFiles() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root.Path("Hosts")))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempRoot root;
    EventLog log;
    RecordingUi ui;
    FakeServiceCommands service;
    SiteList sites;
};

// b lacks authority, so its message has no suffix; c, d and e each lack the next required key;
// f.INI is complete but has a non-numeric port; notes.txt is not an .ini file.
TEST_F(SitesTest, LoadListsCompleteFilesAndReportsEachIncompleteOne) {
    root.Write("Hosts/a good.ini", kComplete);
    root.Write("Hosts/b.ini", "[VirtualHost]\r\nbind_ip=::\r\n");
    root.Write("Hosts/c.ini", "[VirtualHost]\r\nauthority=x\r\n");
    root.Write("Hosts/d.ini", "[VirtualHost]\r\nauthority=x\r\nbind_ip=::\r\n");
    root.Write("Hosts/e.ini", "[VirtualHost]\r\nauthority=x\r\nbind_ip=::\r\ndoc_root=/d\r\n");
    root.Write("Hosts/f.INI",
               "[VirtualHost]\r\nauthority=f\r\nbind_ip=::\r\ndoc_root=/f\r\ndefault_pages=i\r\n"
               "use_ssl=1\r\nbind_port=x\r\n");
    root.Write("Hosts/notes.txt", "ignored");
    sites.Load();
    // Ends in "/" to match HostsDir plus "/" plus the file name.
    const std::string where = "无法加载虚拟主机：" + root.Path("Hosts/");
    EXPECT_EQ(ui.Texts(), (Texts{where + "b.ini", where + "c.ini\r\n监听IP bind_ip 配置错误。",
                                 where + "d.ini\r\n网站目录 doc_root 配置错误。",
                                 where + "e.ini\r\n默认页面 default_pages 配置错误。"}));
    // Only "a good" and f survive, in sorted order.
    ASSERT_EQ(sites.Rows().size(), 2u);
    EXPECT_EQ(sites.Rows()[0].columns,
              (std::array<std::string, 8>{"a good", "*.example.org", "0.0.0.0", "8080", "/srv/www",
                                          "index.html", "是", ""}));
    EXPECT_FALSE(sites.Rows()[0].ssl);
    // Missing or non-numeric port reads 0; SSL on with no certificate named.
    EXPECT_EQ(sites.Rows()[1].columns[0], "f");
    EXPECT_EQ(sites.Rows()[1].columns[3], "0");
    EXPECT_EQ(sites.Rows()[1].columns[6], "否");
    EXPECT_TRUE(sites.Rows()[1].ssl);
    EXPECT_EQ(sites.Rows()[1].columns[7], "");
    // The record keeps the upper-case extension it has on disk.
    EXPECT_EQ(sites.Records()[1].filePath, root.Path("Hosts/f.INI"));
}

TEST_F(SitesTest, NoUsableSiteShowsThePlaceholderAndEditAndDeleteRefuse) {
    // The only file lacks authority, so no record loads and the placeholder is shown.
    root.Write("Hosts/x.ini", "[VirtualHost]\r\nbind_ip=::\r\n");
    sites.Load();
    ASSERT_EQ(sites.Rows().size(), 1u);
    EXPECT_TRUE(sites.Rows()[0].placeholder);
    EXPECT_EQ(sites.Rows()[0].columns,
              (std::array<std::string, 8>{"无站点", "*", "-", "-", root.Path("WebRoot"),
                                          "index.html", "否", ""}));
    // Drops the load error so that only the refusals are compared below.
    ui.messages.clear();
    // Index 0 reaches the placeholder check, while nullopt below fails the selection check first.
    EXPECT_FALSE(sites.BeginEdit(0, {}));
    sites.Delete(0);
    EXPECT_FALSE(sites.BeginEdit(std::nullopt, {}));
    EXPECT_EQ(ui.Texts(), (Texts{"当前没有任何虚拟主机。", "当前没有任何虚拟主机。",
                                 "请选择一个站点再进行操作。"}));
    // Editing and deleting report under different captions.
    EXPECT_EQ(ui.messages[0].caption, "虚拟主机管理");
    EXPECT_EQ(ui.messages[1].caption, "站点管理");
}

TEST_F(SitesTest, EditorOpensFromTheRowAndSelectsTheRowsCertificate) {
    // s names certificate "two" with SSL on; t names one not in the list and has no use_ssl.
    root.Write("Hosts/s.ini", std::string(kComplete) + "use_ssl=1\r\nssl_section=two\r\n");
    root.Write("Hosts/t.ini", std::string(kComplete) + "ssl_section=gone\r\n");
    sites.Load();
    const std::vector<CertificateRecord> certs = {{"one", "f", "c", "k", ""},
                                                  {"two", "f", "c", "k", ""}};
    auto f = sites.BeginEdit(0, certs);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "s");
    EXPECT_EQ(f->port, "8080");
    EXPECT_TRUE(f->allowPlugins);
    EXPECT_TRUE(f->ssl);
    EXPECT_EQ(f->certificates, (Texts{"one", "two"}));
    // "two" is the second item of certs.
    EXPECT_EQ(f->certificate, 1);
    f = sites.BeginEdit(1, certs);
    EXPECT_FALSE(f->ssl);
    EXPECT_EQ(f->certificate, -1);  // a certificate no longer listed selects nothing
}

TEST_F(SitesTest, SaveWritesEveryValueAsTypedThenRestarts) {
    // A leading space in the name and spaces around the domain show that values are written
    // untrimmed; port 99999 shows that no range is checked.
    SiteEditorForm f = Form(" lead");
    f.port = "99999";
    f.domain = " spaced ";
    f.allowPlugins = true;
    f.ssl = true;
    f.certificates = {"one"};
    f.certificate = 0;
    EXPECT_EQ(SaveSite(ServerRoot{root.Dir()}, f, ui, service), EditorOutcome::Close);
    // The restart's wait, stop, start and wait come before the success box.
    EXPECT_EQ(log,
              (EventLog{"wait-open", "stop", "start", "wait-close", "box:成功地进行了编辑操作。"}));
    // Searching the file text for the whole line shows the surrounding spaces were written.
    EXPECT_NE(root.Read("Hosts/ lead.ini").find("\r\nauthority= spaced \r\n"), std::string::npos);
    EXPECT_EQ(Value(" lead", "bind_port"), "99999");
    EXPECT_EQ(Value(" lead", "run_level"), "exec");
    EXPECT_EQ(Value(" lead", "use_ssl"), "1");
    EXPECT_EQ(Value(" lead", "ssl_section"), "one");
    EXPECT_EQ(Value(" lead", "bind_ip"), "127.0.0.1");
    EXPECT_EQ(ui.messages.back().caption, "编辑虚拟主机");

    // Clearing SSL keeps the certificate's name in the file.
    f.ssl = false;
    f.certificate = -1;
    SaveSite(ServerRoot{root.Dir()}, f, ui, service);
    EXPECT_EQ(Value(" lead", "use_ssl"), "0");
    EXPECT_EQ(Value(" lead", "ssl_section"), "one");
}

TEST_F(SitesTest, SaveRefusesBlankFieldsAndAMissingCertificate) {
    // Each required field is blanked in turn with spaces and a tab, which Trimmed reduces to
    // nothing.
    for (std::string SiteEditorForm::*field :
         {&SiteEditorForm::name, &SiteEditorForm::domain, &SiteEditorForm::ip,
          &SiteEditorForm::port, &SiteEditorForm::docRoot, &SiteEditorForm::defaultPages}) {
        SiteEditorForm f = Form("s");
        f.*field = "  \t";
        EXPECT_EQ(SaveSite(ServerRoot{root.Dir()}, f, ui, service), EditorOutcome::Stay);
    }
    EXPECT_EQ(ui.Texts(), Texts(6, "请填写完整所有信息！"));
    EXPECT_EQ(ui.messages[0].caption, "错误");
    // No blank form creates a site file.
    EXPECT_TRUE(HostsFiles().empty());

    // SSL on without a certificate: the values before it are already written.
    ui.messages.clear();
    // SSL on with no certificate list: the keys up to bind_port are written, while use_ssl and
    // bind_ip, which come after the check, are not.
    SiteEditorForm f = Form("s");
    f.ssl = true;
    EXPECT_EQ(SaveSite(ServerRoot{root.Dir()}, f, ui, service), EditorOutcome::Stay);
    EXPECT_EQ(ui.Texts(), (Texts{"请选择该网站所绑定的证书。"}));
    EXPECT_EQ(Value("s", "bind_port"), "81");
    EXPECT_EQ(Value("s", "bind_ip"), "<missing>");
    EXPECT_EQ(Value("s", "use_ssl"), "<missing>");
}

TEST_F(SitesTest, ANameThatIsNoPlainFileNameFailsLikeAFailedWriteAndWritesNothing) {
    // Each name holds one refused character or a control character.
    for (const char* name :
         {"../outside", "a/b", "a\\b", "c:d", "x*", "q?", "\"q\"", "<a>", "a|b", "tab\tname"}) {
        ui.messages.clear();
        log.clear();
        EXPECT_EQ(SaveSite(ServerRoot{root.Dir()}, Form(name), ui, service), EditorOutcome::Close)
            << name;
        EXPECT_EQ(ui.Texts(), (Texts{kWriteFailed})) << name;
        // The log holds only the failure box, with no stop or start.
        EXPECT_EQ(log.size(), 1u) << "no restart for " << name;
    }
    EXPECT_TRUE(HostsFiles().empty());
    // "../outside" would otherwise have become a file next to Hosts.
    EXPECT_FALSE(std::filesystem::exists(root.Path("outside.ini")));
}

TEST_F(SitesTest, ChangedNameWritesANewFileAndKeepsTheOld) {
    root.Write("Hosts/old.ini", kComplete);
    sites.Load();
    // The form from BeginEdit carries old.ini as rowFile, so changing the name must move the save
    // to new.ini.
    auto f = sites.BeginEdit(0, {});
    f->name = "new";
    SaveSite(ServerRoot{root.Dir()}, *f, ui, service);
    sites.Load();
    EXPECT_EQ(HostsFiles(), (Texts{"new.ini", "old.ini"}));
    ASSERT_EQ(sites.Rows().size(), 2u);
    // Both files hold the same domain, the new one copied from the old row.
    EXPECT_EQ(sites.Rows()[0].columns[1], sites.Rows()[1].columns[1]);
}

// Succeeds for every key but failKey without touching disk, and sets errno as a failed write
// would.
class FailingWriter : public ProfileWriter {
  public:
    bool Write(const std::string&, std::string_view, std::string_view key,
               std::string_view) override {
        errno = EACCES;
        return key != failKey;
    }
    std::string failKey;
};

TEST_F(SitesTest, AnyFailedCheckedWriteIsReportedWithoutRestart) {
    FailingWriter writer;
    // Each of these keys failing alone must yield the failure box and no restart.
    for (const char* key : {"authority", "doc_root", "default_pages", "run_level", "bind_port",
                            "use_ssl", "bind_ip"}) {
        ui.messages.clear();
        log.clear();
        writer.failKey = key;
        EXPECT_EQ(SaveSite(ServerRoot{root.Dir()}, Form("s"), ui, service, writer),
                  EditorOutcome::Close);
        EXPECT_EQ(ui.Texts(), (Texts{kWriteFailed})) << key;
        EXPECT_EQ(log.size(), 1u) << key;
    }
}

TEST_F(SitesTest, DeleteRemovesTheFileRestartsAndReloads) {
    root.Write("Hosts/a.INI", kComplete);
    root.Write("Hosts/b.ini", kComplete);
    sites.Load();
    // Answering No leaves both files in place.
    ui.answer = MessageResult::No;
    sites.Delete(1);
    EXPECT_EQ(HostsFiles().size(), 2u);

    // The file goes under the spelling it has on disk.
    ui.answer = MessageResult::Yes;
    log.clear();
    // a.INI is removed under its upper-case spelling; the trace shows the confirmation, the
    // restart and the success box, and the reload leaves one row.
    sites.Delete(0);
    EXPECT_EQ(HostsFiles(), (Texts{"b.ini"}));
    EXPECT_EQ(log, (EventLog{"box:你确定要删除网站：a 吗？", "wait-open", "stop", "start",
                             "wait-close", "box:已成功删除该网站。"}));
    EXPECT_EQ(sites.Rows().size(), 1u);
}

TEST_F(SitesTest, DeleteThatCannotRemoveTheFileIsReportedWithoutRestart) {
    root.Write("Hosts/a.ini", kComplete);
    sites.Load();
    // A directory in the file's place cannot be unlinked.
    std::filesystem::remove(root.Path("Hosts/a.ini"));
    // A non-empty directory in the file's place makes unlink fail with an error other than ENOENT.
    std::filesystem::create_directories(root.Path("Hosts/a.ini/keep"));
    ui.answer = MessageResult::Yes;
    log.clear();
    sites.Delete(0);
    // Only the confirmation and the error box are logged, so no restart ran.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("box:无法删除网站文件 " + root.Path("Hosts/a.ini")));
}

}  // namespace
}  // namespace korva::console::config
