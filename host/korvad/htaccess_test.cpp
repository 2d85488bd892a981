/*
 * Tests ReadHtaccess over a table of texts, checking both the deny verdict and how many lines it
 * names as unread, then HtaccessGuard on a real directory tree under the temp directory. The guard
 * tests pass a zero recheck time, so every call looks at the files again and an edit, removal or
 * lost permission shows in the very next verdict. Log messages are collected in log_ to count
 * them.
 */
#include "host/korvad/htaccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korva::korvad {
namespace {

TEST(HtaccessTest, ReadsWhetherEveryClientIsDenied) {
    struct Case {
        const char* text;
        bool deny;
        std::size_t unread;
    };
    // In the IfModule case, "AllowOverride None" sits in an unconditional block but is no known
    // directive, hence the one unread line. In the last case "<" opens a block with an empty tag
    // that counts as conditional, so ">" inside it is unread and "</" closes it.
    const Case cases[] = {
        {"Require all denied\n", true, 0},
        {"Deny from all\r\n", true, 0},
        {"  order ALLOW,DENY\n  DENY   FROM   ALL\n", true, 0},
        // DokuWiki's and MediaWiki's form: both branches of IfModule deny.
        {"<IfModule mod_authz_core.c>\n  AllowOverride None\n  Require all denied\n</IfModule>\n"
         "<IfModule !mod_authz_core.c>\n  Order allow,deny\n  Deny from all\n</IfModule>\n",
         true, 1},
        // Anything but "all granted" restricts; korvad cannot tell who may pass.
        {"Require ip 127.0.0.1\n", true, 0},
        {"Order deny,allow\nDeny from all\nAllow from 10.0.0.0/8\n", true, 0},
        {"Require all granted\n", false, 0},
        {"# Require all denied\n\n", false, 0},
        // Only for some files or requests: not read, and nothing denied.
        {"<Files \"*.php\">\nRequire all denied\n</Files>\n", false, 1},
        {"<FilesMatch \"\\.(ini|log)$\">\n Deny from all\n</FilesMatch>\nRewriteEngine On\n", false, 2},
        {"<If \"%{REMOTE_ADDR} != '1.2.3.4'\">\nRequire all denied\n</If>\n", false, 1},
        {"Deny from 192.168.0.1\nphp_flag engine off\n", false, 2},
        {"", false, 0},
        {"<\n>\n</\n", false, 1},
    };
    for (const Case& c : cases) {
        HtaccessReading r = ReadHtaccess(c.text);
        EXPECT_EQ(r.deny_all, c.deny) << c.text;
        EXPECT_EQ(r.unread.size(), c.unread) << c.text;
    }
    // Blank lines still count, so the directive is numbered 3.
    EXPECT_EQ(ReadHtaccess("\n\nRewriteEngine On\n").unread.front(), "line 3: RewriteEngine On");
}

class HtaccessGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs from sharing a tree.
        root_ = std::filesystem::temp_directory_path() /
                ("korva-htaccess-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "images/deleted/a");
        std::ofstream(root_ / "images/deleted/a/x.png") << "png";
        std::ofstream(root_ / "images/y.png") << "png";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void Write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
    std::string Path(const std::string& rel) { return root_.string() + rel; }

    std::filesystem::path root_;
    std::vector<std::string> log_;
};

TEST_F(HtaccessGuardTest, AFolderClosedAboveTheFileDeniesItAndEditsAreSeen) {
    HtaccessGuard guard([this](const std::string& m) { log_.push_back(m); }, std::chrono::seconds(0));
    const std::string root = root_.string();
    EXPECT_FALSE(guard.Denied(root, Path("/images/deleted/a/x.png"), false));

    // The second line is unread, so this version of the file is logged once.
    Write(root_ / "images/deleted/.htaccess", "Deny from all\nphp_flag engine off\n");
    EXPECT_TRUE(guard.Denied(root, Path("/images/deleted/a/x.png"), false));
    EXPECT_TRUE(guard.Denied(root, Path("/images/deleted"), true));
    // With a trailing '/', the directory is reached through its last slash by the loop in Denied,
    // not by the final check.
    EXPECT_TRUE(guard.Denied(root, Path("/images/deleted/"), true));
    EXPECT_FALSE(guard.Denied(root, Path("/images/y.png"), false));
    EXPECT_FALSE(guard.Denied(root, Path("/images"), true));
    // One line for the version of the file, however often it is consulted.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("line 2: php_flag engine off"), std::string::npos) << log_[0];

    // At the document root it closes everything; removed, it closes nothing.
    Write(root_ / ".htaccess", "Require all denied\n");
    EXPECT_TRUE(guard.Denied(root, Path("/images/y.png"), false));
    // The document root itself is the first directory consulted.
    EXPECT_TRUE(guard.Denied(root, root, true));
    std::filesystem::remove(root_ / ".htaccess");
    std::filesystem::remove(root_ / "images/deleted/.htaccess");
    // stat now fails, present differs from the cached entry, so the verdict is worked out afresh
    // rather than reused.
    EXPECT_FALSE(guard.Denied(root, Path("/images/deleted/a/x.png"), false));
    // Not under the root: not this guard's business.
    EXPECT_FALSE(guard.Denied(root, root + "x/images/y.png", false));
}

TEST_F(HtaccessGuardTest, AnUnreadableFileClosesItsFolder) {
    // Permissions do not stop root from opening the file, so the case cannot be made.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    HtaccessGuard guard([this](const std::string& m) { log_.push_back(m); }, std::chrono::seconds(0));
    Write(root_ / "images/.htaccess", "Require all granted\n");
    // open fails, the read is incomplete, and the folder is denied even though the text grants
    // all.
    std::filesystem::permissions(root_ / "images/.htaccess", std::filesystem::perms::none);
    EXPECT_TRUE(guard.Denied(root_.string(), Path("/images/y.png"), false));
}

}  // namespace
}  // namespace korva::korvad
