/*
 * Tests LocateScript against a fake file system, rebuilt for each case, and against real files in
 * a temporary directory. The table test checks that path info is split off at the first regular
 * file under the document root, and that missing, non-regular, dot-segment and outside-root paths
 * are refused. A second test checks that a host find saves every probe, while an empty find makes
 * the module probe the whole path and then its prefixes.
 */
#include "plugins/fastcgi/script.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace korva::fcgi {
namespace {

// A file system of a few names; anything else is missing. Every look is
// counted, so that a test sees which paths were asked for.
struct FakeFiles {
    // Keys are exact path strings with no normalisation, so "/srv/www/" and "/srv/www" would be
    // different entries.
    std::map<std::string, FileKind> kinds;
    std::vector<std::string> asked;
    // The lambda captures this, so the FakeFiles must outlive every call of the returned probe;
    // each test keeps it in a local for the whole call.
    FileProbe probe() {
        return [this](const std::string& path) {
            asked.push_back(path);
            auto it = kinds.find(path);
            return it == kinds.end() ? FileKind::kMissing : it->second;
        };
    }
};

// /srv/secret.php and /etc/passwd are real regular files outside the root, so only the walk's own
// rules, not the probe, keep them from becoming the script; the trailing {} is the empty asked
// list.
FakeFiles Site() {
    return {{{"/srv/www", FileKind::kDirectory},
             {"/srv/www/fix.php", FileKind::kRegular},
             {"/srv/www/blog", FileKind::kDirectory},
             {"/srv/www/blog/index.php", FileKind::kRegular},
             {"/srv/www/pipe.php", FileKind::kOther},
             {"/srv/www/dir.php", FileKind::kDirectory},
             {"/srv/secret.php", FileKind::kRegular},
             {"/etc", FileKind::kDirectory},
             {"/etc/passwd", FileKind::kRegular}},
            {}};
}

TEST(LocateScript, PathInfoIsSplitOffAtTheFirstRegularFileUnderTheRoot) {
    const struct {
        const char* translated;
        const char* root;
        bool found;
        const char* file;  // null: not split
        const char* name;
        const char* path_info;
    } cases[] = {
        {"/srv/www/fix.php", "/srv/www", true, nullptr, "", ""},
        {"/srv/www/fix.php/a/b", "/srv/www", true, "/srv/www/fix.php", "/fix.php", "/a/b"},
        {"/srv/www/fix.php/a/b", "/srv/www/", true, "/srv/www/fix.php", "/fix.php", "/a/b"},
        {"/srv/www/fix.php/", "/srv/www", true, "/srv/www/fix.php", "/fix.php", "/"},
        {"/srv/www/blog/index.php/2024/post.php", "/srv/www", true, "/srv/www/blog/index.php", "/blog/index.php",
         "/2024/post.php"},
        {"/srv/www/blog/index.php/../../secret.php", "/srv/www", true, "/srv/www/blog/index.php",
         "/blog/index.php", "/../../secret.php"},  // path info is only text for the script
        {"/srv/www/nosuch.php", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/nosuch/fix.php/a", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/blog/", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/pipe.php", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/pipe.php/a", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/dir.php", "/srv/www", false, nullptr, "", ""},
        // Never a file outside the document root.
        {"/srv/www/../secret.php/a", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/./fix.php/a", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/blog/../../../etc/passwd/x", "/srv/www", false, nullptr, "", ""},
        {"/srv/secret.php/a", "/srv/www", false, nullptr, "", ""},
        {"/srv/wwwx/fix.php/a", "/srv/www", false, nullptr, "", ""},
        {"/srv/www/fix.php/a", "", false, nullptr, "", ""},
        {"", "/srv/www", false, nullptr, "", ""},
    };
    // Each case gets a fresh Site, so no probe record carries over from the case before.
    for (const auto& c : cases) {
        FakeFiles files = Site();
        const ScriptLocation where = LocateScript({c.translated, c.root, std::nullopt}, files.probe());
        EXPECT_EQ(where.found, c.found) << c.translated;
        // A null file in the table means split must be false, and the remaining fields are then
        // not compared; "/srv/www/fix.php" is found unsplit this way.
        EXPECT_EQ(where.split, c.file != nullptr) << c.translated;
        if (!c.file) continue;
        EXPECT_EQ(where.file, c.file) << c.translated;
        EXPECT_EQ(where.name, c.name) << c.translated;
        EXPECT_EQ(where.path_info, c.path_info) << c.translated;
    }
}

TEST(LocateScript, TheHostsOwnFindSavesTheLook) {
    FakeFiles files = Site();
    // host_found equals PATH_TRANSLATED, so the file counts as found without a single probe.
    ScriptLocation where = LocateScript({"/srv/www/fix.php", "/srv/www", "/srv/www/fix.php"}, files.probe());
    EXPECT_TRUE(where.found);
    EXPECT_FALSE(where.split);
    EXPECT_TRUE(files.asked.empty());

    // The host found nothing (after a rewrite it looked at the whole path):
    // the module looks for itself.
    where = LocateScript({"/srv/www/fix.php/a", "/srv/www", ""}, files.probe());
    EXPECT_TRUE(where.split);
    // The whole path "/srv/www/fix.php/a" is probed first and is missing; the walk then probes
    // "/srv/www/fix.php", finds it regular and stops; the root itself is never probed.
    EXPECT_EQ(files.asked,
              (std::vector<std::string>{"/srv/www/fix.php/a", "/srv/www/fix.php"}));
}

TEST(LocateScript, RealFiles) {
    // The process id keeps parallel runs of the test binary out of each other's directory.
    const std::string root = ::testing::TempDir() + "locate_script_" + std::to_string(getpid());
    std::filesystem::create_directories(root + "/sub");
    { std::ofstream(root + "/sub/run.php") << "<?php"; }
    ScriptLocation where = LocateScript({root + "/sub/run.php/x", root, std::nullopt}, &ProbeFile);
    EXPECT_EQ(where.file, root + "/sub/run.php");
    EXPECT_EQ(where.path_info, "/x");
    EXPECT_EQ(ProbeFile(root + "/sub"), FileKind::kDirectory);
    EXPECT_EQ(ProbeFile(root + "/none"), FileKind::kMissing);
    // EXPECT failures do not return early, so the directory is removed even when a check above
    // fails.
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korva::fcgi
