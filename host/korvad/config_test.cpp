/*
 * Tests the pure helpers of the configuration with small tables, and Load against real files
 * written into a fresh temporary root that each test removes again. The file-based tests write INI
 * text with CRLF line ends and check the defaults, the case rules, how relative paths are
 * resolved, the order of sites and how many entries end up as problems. The second one writes
 * nothing but the directories, so every value comes from its default.
 */
#include "host/korvad/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korva::korvad {
namespace {

namespace fs = std::filesystem;

// "*.example.com" refuses "example.com" because the '.' after the star must still be matched, and
// a '?' needs exactly one character.
TEST(AuthorityTest, WildcardsAndCase) {
    struct Case {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {"*", "anything.example", true},
        {"*", "", true},
        {"www.example.com", "WWW.Example.COM", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", false},
        {"ex?mple.com", "example.com", true},
        {"ex?mple.com", "exmple.com", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchAuthority(c.pattern, c.host), c.match) << c.pattern << " ~ " << c.host;
}

TEST(AuthorityTest, HostNameDropsThePort) {
    EXPECT_EQ(HostName("example.com:8080"), "example.com");
    EXPECT_EQ(HostName("example.com"), "example.com");
    EXPECT_EQ(HostName("[::1]:8080"), "[::1]");
    EXPECT_EQ(HostName(""), "");
}

TEST(ConfigTest, CommaListsAndExtensions) {
    using V = std::vector<std::string>;
    // Empty members in the middle or at the front are kept; only an empty tail is dropped.
    EXPECT_EQ(SplitCommaList("a,,b"), (V{"a", "", "b"}));
    EXPECT_EQ(SplitCommaList("a,"), (V{"a"}));
    EXPECT_EQ(SplitCommaList(",a"), (V{"", "a"}));
    EXPECT_EQ(SplitCommaList(""), V{});
    EXPECT_EQ(Extension("/a.b/c.PHP"), "PHP");
    EXPECT_EQ(Extension("/a.b/c"), "");
    EXPECT_EQ(Extension("/status.perf"), "perf");
}

// Each test gets its own directory from mkdtemp with empty Config and Hosts folders, removed in
// TearDown.
class ConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvad-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/Config");
        fs::create_directories(root_ + "/Hosts");
    }
    void TearDown() override { fs::remove_all(root_); }
    // Paths are relative to the test root, and each call replaces the file.
    void Write(const std::string& path, const std::string& text) { std::ofstream(root_ + "/" + path) << text; }
    std::string root_;
};

TEST_F(ConfigFilesTest, ReadsEveryFileWithDefaultsAndRelativePaths) {
    Write("Config/Korva.ini",
          "[Settings]\r\nLimitBodySize=16\r\nWriteAccessLog=true\r\nDirectoryListing=1\r\nEnableGZIP=\r\n"
          "ServerAdmin=root@example.com\r\n"
          "[Plugins]\r\nEnabled=a,,b,missing\r\na=Plugins/a.so\r\nb=/abs/b.so\r\n"
          "[HandlerMap]\r\nEnabled=PHP,perf,gone\r\nPHP=a\r\nperf=b\r\n");
    Write("Config/MimeTypes.ini", "[MimeTypes]\r\ncss=text/css\r\nHTML=text/html\r\n");
    Write("Hosts/b.ini", "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=8080\r\n"
                         "doc_root=WebRoot/\r\ndefault_pages=index.html,index.htm\r\nrun_level=EXEC\r\n");
    // Sorts first and is rejected, which is why the served site b gets instance_id 2.
    Write("Hosts/a.ini", "[VirtualHost]\r\nauthority=x\r\nbind_ip=127.0.0.1\r\n");  // no port
    Write("Hosts/c.ini", "[VirtualHost]\r\nauthority=y\r\nbind_ip=::\r\nbind_port=81\r\ndoc_root=/srv/y\r\n");
    // Not an .ini file, so it is neither a site nor a problem.
    Write("Hosts/notes.txt", "not a site");

    // Passed with a trailing slash to check that the root is trimmed before paths are built from
    // it.
    Config c = Config::Load(root_ + "/");
    EXPECT_EQ(c.settings.max_conn, 30000);
    EXPECT_EQ(c.settings.limit_body_bytes, 16u * 1024);
    EXPECT_TRUE(c.settings.write_access_log);
    EXPECT_FALSE(c.settings.directory_listing);  // "1" is not TRUE
    EXPECT_FALSE(c.settings.enable_gzip);        // present but empty
    EXPECT_EQ(c.settings.server_admin, "root@example.com");

    ASSERT_EQ(c.plugins.size(), 2u);
    EXPECT_EQ(c.plugins[0].path, root_ + "/Plugins/a.so");
    EXPECT_EQ(c.plugins[1].path, "/abs/b.so");
    ASSERT_NE(c.HandlerFor("php"), nullptr);
    EXPECT_EQ(*c.HandlerFor("php"), "a");
    EXPECT_EQ(c.HandlerFor("gone"), nullptr);
    EXPECT_EQ(c.HandlerFor(""), nullptr);
    EXPECT_EQ(c.MimeType("CSS"), "text/css");
    EXPECT_EQ(c.MimeType("html"), "text/html");
    EXPECT_EQ(c.MimeType("xyz"), "application/octet-stream");

    ASSERT_EQ(c.sites.size(), 2u);
    EXPECT_EQ(c.sites[0].name, "b");
    EXPECT_EQ(c.sites[0].instance_id, 2);  // a.ini comes first even though it is not served
    EXPECT_EQ(c.sites[0].doc_root, root_ + "/WebRoot");
    EXPECT_TRUE(c.sites[0].exec);
    EXPECT_EQ(c.sites[0].default_pages, (std::vector<std::string>{"index.html", "index.htm"}));
    EXPECT_EQ(c.sites[1].instance_id, 3);
    EXPECT_FALSE(c.sites[1].exec);
    // The enabled plugin without a library, the mapping without a plugin, the site without a port.
    EXPECT_EQ(c.problems.size(), 4u);
}

// Only the empty directories exist, so every setting comes from its default and nothing is served.
TEST_F(ConfigFilesTest, MissingFilesGiveTheDefaults) {
    Config c = Config::Load(root_);
    EXPECT_EQ(c.settings.max_conn, 30000);
    EXPECT_EQ(c.settings.limit_body_bytes, 8192u * 1024);
    EXPECT_TRUE(c.settings.write_access_log);
    EXPECT_TRUE(c.settings.directory_listing);
    EXPECT_TRUE(c.plugins.empty());
    EXPECT_TRUE(c.sites.empty());
}

}  // namespace
}  // namespace korva::korvad
