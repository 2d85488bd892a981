/*
 * Tests LoadConfig against ini files written into a per-test temporary directory, and SplitList
 * and ImpersonationFlag directly. The directory name joins the process id and the test name, so
 * tests in concurrent processes never share a file. Write replaces the whole file, so a loop can
 * reuse one path per case. The cases cover defaults for a missing file, limits inherited from
 * [FastCGI], one pool per selector, list splitting, value cuts and the Environment and Args
 * warnings.
 */
#include "plugins/fastcgi/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korva::fcgi {
namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("fcgi_config_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "fcgi_bridge.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string& text) { std::ofstream(path_) << text; }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndNoPools) {
    Config c = LoadConfig(path_);
    EXPECT_EQ(c.impersonate, 1);
    EXPECT_EQ(c.defaults.start_servers, 1);
    EXPECT_EQ(c.defaults.increment_servers, 2);
    EXPECT_EQ(c.defaults.max_servers, 25);
    EXPECT_EQ(c.defaults.timeout, 600);
    EXPECT_TRUE(c.pools.empty());
}

TEST_F(ConfigTest, ApplicationsBecomeOnePoolPerSelector) {
    // StartServers=3 and Timeout=0 flow into every application unless overridden; "none" has no
    // AppPath and so gives no pool; Impersonate=0 keeps the impersonation item out.
    Write("[FastCGI]\r\nStartServers=3\r\nTimeout=0\r\nImpersonate=0\r\n"
          "Applications=php,none,perl\r\n"
          "[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php,.php5\r\nBindPath=php\r\n"
          "Args=php-cgi -d x=1\r\nEnvironment=A=1,B=2,BROKEN,PATH=/opt\r\nMaxServers=4\r\n"
          "[none]\r\nExtension=.none\r\nBindPath=none\r\n"
          "[perl]\r\nAppPath=/usr/bin/perl\r\nExtension=/cgi/*\r\nStartServers=2\r\n");
    Config c = LoadConfig(path_);
    ASSERT_EQ(c.pools.size(), 3u);  // "none" has no AppPath
    const PoolConfig& php = c.pools[0];
    const PoolConfig& php5 = c.pools[1];
    EXPECT_EQ(php.selector, ".php");
    EXPECT_EQ(php5.selector, ".php5");
    for (const PoolConfig* p : {&php, &php5}) {
        EXPECT_EQ(p->bind_path, "php");
        EXPECT_EQ(p->app_path, "/usr/bin/php-cgi");
        EXPECT_EQ(p->args, "php-cgi -d x=1");
        EXPECT_EQ(p->limits.start_servers, 3);  // inherited from [FastCGI], not 1
        EXPECT_EQ(p->limits.increment_servers, 2);
        EXPECT_EQ(p->limits.max_servers, 4);
        EXPECT_EQ(p->limits.timeout, 0);
        // BROKEN is dropped, the file's order is kept, the server version item comes last, and
        // there is no impersonation item because Impersonate is 0.
        EXPECT_EQ(p->environment,
                  (std::vector<std::string>{"A=1", "B=2", "PATH=/opt",
                                            std::string(kServerVersionVariable)}));
    }
    EXPECT_EQ(c.pools[2].selector, "/cgi/*");
    EXPECT_EQ(c.pools[2].bind_path, "");  // a template
    EXPECT_EQ(c.pools[2].limits.start_servers, 2);
    // The dropped item is told about once, not once per selector; an absent
    // Environment (perl) is no item at all.
    EXPECT_EQ(c.warnings, std::vector<std::string>{
                              path_ + ": [php] Environment item \"BROKEN\" has no '=' and is ignored"});
}

TEST_F(ConfigTest, ListsKeepBlanksAndEmptyItemsAndValuesAreCut) {
    // Items keep their leading blank (" b") and empty items survive; an empty text still gives one
    // empty item.
    EXPECT_EQ(SplitList("a, b,,c"), (std::vector<std::string>{"a", " b", "", "c"}));
    EXPECT_EQ(SplitList(""), (std::vector<std::string>{""}));

    // AppPath has 401 characters and the first selector 301; both come back cut to 259,
    // kPathBuffer less one.
    Write("[FastCGI]\r\nApplications=app\r\n[app]\r\nAppPath=/" + std::string(400, 'p') +
          "\r\nExtension=." + std::string(300, 'e') + ",.x\r\nBindPath=b\r\n");
    Config c = LoadConfig(path_);
    ASSERT_EQ(c.pools.size(), 2u);
    EXPECT_EQ(c.pools[0].app_path.size(), 259u);
    EXPECT_EQ(c.pools[0].selector.size(), 259u);
    EXPECT_EQ(c.pools[1].selector, ".x");
    // Impersonate defaults to 1, so the pool announces it.
    EXPECT_EQ(c.pools[0].environment.back(), "_FCGI_NTAUTH_IMPERSONATE_=1");
}

// Args is the whole command line: a first word that is an option would be
// taken as the program's name and lost, so loading says so, per application.
TEST_F(ConfigTest, ArgsOpeningWithAnOptionAreWarnedAbout) {
    // A quoted "-d" is still an option once its quotes are removed, a quoted program path with a
    // space stays one word, and empty Args has no first word at all.
    const struct {
        const char* args;
        bool warned;
    } cases[] = {
        {"-d cgi.fix_pathinfo=0", true},
        {"-q", true},
        {"\"-d\" x=1", true},
        {"php-cgi -d cgi.fix_pathinfo=0", false},
        {"\"/opt/my app/run\" -x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Application b's Args "b -q" names its program first, so at most one warning appears, and
        // it is always about [a].
        Write(std::string("[FastCGI]\r\nApplications=a,b\r\n[a]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\n"
                          "Args=") + c.args + "\r\n[b]\r\nAppPath=/usr/bin/b\r\nExtension=.b\r\nArgs=b -q\r\n");
        Config config = LoadConfig(path_);
        ASSERT_EQ(config.pools.size(), 2u) << c.args;
        EXPECT_EQ(config.pools[0].args, c.args) << "kept as written";
        if (c.warned) {
            ASSERT_EQ(config.warnings.size(), 1u) << c.args;
            // rfind from position 0 returning 0 means the warning starts with this text.
            EXPECT_EQ(config.warnings[0].rfind(path_ + ": [a] Args \"" + c.args + "\" starts with an option", 0), 0u)
                << config.warnings[0];
        } else {
            // The streamed message reads warnings[0], but it is only built when the expectation
            // fails, that is when warnings is not empty.
            EXPECT_TRUE(config.warnings.empty()) << c.args << ": " << config.warnings[0];
        }
    }
    // The exact wording: the suggested line is AppPath's last component, "php-cgi", followed by a
    // space and the Args as written.
    Write("[FastCGI]\r\nApplications=php\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\n"
          "Args=-d cgi.fix_pathinfo=0\r\n");
    EXPECT_EQ(LoadConfig(path_).warnings,
              std::vector<std::string>{path_ + ": [php] Args \"-d cgi.fix_pathinfo=0\" starts with an option, but its "
                                       "first word is the program's name (argv[0]): \"-d\" never reaches the program "
                                       "as an option; write the program's name first (\"php-cgi -d "
                                       "cgi.fix_pathinfo=0\")"});
}

// A default Config has Impersonate 1, so only the OS name decides the first three checks.
TEST(ImpersonationFlag, NeedsTheKeyAndWindowsNt) {
    Config c;
    EXPECT_TRUE(ImpersonationFlag(c, "windows_nt"));
    EXPECT_FALSE(ImpersonationFlag(c, nullptr));
    EXPECT_FALSE(ImpersonationFlag(c, "Linux"));
    c.impersonate = 0;
    EXPECT_FALSE(ImpersonationFlag(c, "Windows_NT"));
}

}  // namespace
}  // namespace korva::fcgi
