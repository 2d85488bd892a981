/*
 * Checks the path functions against a real filesystem with gtest. Each PathsTest gets a fresh
 * directory from mkdtemp and removes it in TearDown. ScopedEnv sets or clears environment
 * variables for one block, so ServerRoot and RuntimeDirectory can be steered case by case. Nested
 * ScopedEnv objects restore in reverse order of construction, so outer settings come back intact.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/md5.h"

namespace fs = std::filesystem;
namespace pf = korva::platform;

namespace {

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv or unsetenv runs, since the text getenv
    // pointed at may not survive the change; a null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Points at the caller's string, which must outlive this object; every caller here passes a
    // literal.
    const char* name_;
    // Empty when the variable was unset, so the destructor unsets it again rather than setting it
    // to an empty string.
    std::optional<std::string> old_;
};

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's in place and creates the directory with mode 0700.
        char tmpl[] = "/tmp/korva-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PathsTest, ExecutableDirectoryHoldsThisTest) {
    const std::string dir = pf::ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    // The test binary must be named platform_test; equivalent compares the files themselves, so
    // links along either path don't matter.
    EXPECT_TRUE(fs::equivalent(fs::path(dir) / "platform_test", "/proc/self/exe"));
}

TEST_F(PathsTest, JoinPathUsesOneSeparator) {
    struct Case {
        const char *dir, *name, *want;
    } cases[] = {
        {"/root", "Config/Korva.ini", "/root/Config/Korva.ini"},
        {"/root/", "Plugins", "/root/Plugins"},
        {"/root", "/Rewrite.ini", "/root/Rewrite.ini"},
        {"/", "x", "/x"},
        {"", "x", "x"},
        {"/root", "", "/root"},
    };
    // Each case pins one branch of JoinPath: dir already ending in '/', name starting with '/',
    // the root "/", an empty dir (name returned alone) and an empty name (dir returned alone).
    for (const Case& c : cases) EXPECT_EQ(pf::JoinPath(c.dir, c.name), c.want);
    EXPECT_EQ(pf::NativeSeparator(), '/');
}

TEST_F(PathsTest, ExistenceAndDirectories) {
    const std::string file = (dir_ / "f.ini").string();
    std::ofstream(file) << "x";
    fs::create_symlink(file, dir_ / "link");
    // A link to a name never created: stat fails on it, so it counts as neither existing nor a
    // directory.
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    struct Case {
        std::string path;
        bool exists, directory;
    } cases[] = {
        {file, true, false},
        {dir_.string(), true, true},
        {(dir_ / "link").string(), true, false},
        {(dir_ / "dangling").string(), false, false},
        {(dir_ / "missing").string(), false, false},
        {(dir_ / "f.ini" / "below").string(), false, false},
        {"", false, false},
    };
    // The path below a plain file fails stat and the empty path is refused before stat, so both
    // read as absent; IsFileNotDirectory must equal exists and not directory in every case.
    for (const Case& c : cases) {
        EXPECT_EQ(pf::FileExists(c.path), c.exists) << c.path;
        EXPECT_EQ(pf::IsDirectory(c.path), c.directory) << c.path;
        EXPECT_EQ(pf::IsFileNotDirectory(c.path), c.exists && !c.directory) << c.path;
    }
}

TEST_F(PathsTest, CurrentDirectoryChangesAndComesBack) {
    const std::string before = pf::CurrentDirectory();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(pf::SetCurrentDirectory(dir_.string()));
    // Compared with the canonical path because getcwd reports the resolved directory, while dir_
    // may be reached through links.
    EXPECT_EQ(fs::path(pf::CurrentDirectory()), fs::canonical(dir_));
    EXPECT_FALSE(pf::SetCurrentDirectory((dir_ / "missing").string()));
    // SetCurrentDirectory leaves chdir's errno in place on failure.
    EXPECT_EQ(errno, ENOENT);
    // Restores the working directory so the process doesn't stay inside dir_, which TearDown
    // removes.
    ASSERT_TRUE(pf::SetCurrentDirectory(before));
}

TEST_F(PathsTest, PrivateDirectoriesAreMadeWithParents) {
    const std::string deep = (dir_ / "a" / "b" / "Korva_FastCGI").string();
    // Neither a nor b exists, so the first mkdir fails with ENOENT and the recursion makes dir_/a,
    // then dir_/a/b, then the leaf.
    ASSERT_TRUE(pf::MakePrivateDirectory(deep));
    for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", fs::path(deep)}) {
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
    // mkdir fails with EEXIST and IsDirectory confirms the entry, so a second call succeeds.
    EXPECT_TRUE(pf::MakePrivateDirectory(deep));  // already there
    std::ofstream(dir_ / "plain") << "x";
    // mkdir gives EEXIST on the plain file, IsDirectory is false, so errno becomes ENOTDIR.
    EXPECT_FALSE(pf::MakePrivateDirectory((dir_ / "plain").string()));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(PathsTest, RuntimeDirectoryFollowsTheEnvironment) {
    {
        const std::string own = (dir_ / "own" / "run").string();
        ScopedEnv a("KORVA_RUNTIME_DIR", own.c_str());
        // The explicit directory comes back unchanged, with no per-root level, after its missing
        // parent "own" was made.
        EXPECT_EQ(pf::RuntimeDirectory(), own);
        EXPECT_TRUE(pf::IsDirectory(own));
    }
    fs::create_directories(dir_ / "root");
    ScopedEnv root("KORVA_ROOT", (dir_ / "root").c_str());
    const std::string per_root = pf::Md5Hex((dir_ / "root").string()).substr(0, 12);
    {
        ScopedEnv a("KORVA_RUNTIME_DIR", nullptr);
        ScopedEnv b("XDG_RUNTIME_DIR", dir_.c_str());
        EXPECT_EQ(pf::RuntimeDirectory(), (dir_ / "korva" / per_root).string());
        EXPECT_EQ(fs::status(dir_ / "korva").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(dir_ / "korva" / per_root).permissions() & fs::perms::all,
                  fs::perms::owner_all);

        // Opened up by someone: closed again. Replaced by a link: refused.
        fs::permissions(dir_ / "korva", fs::perms::all);
        // With the base opened to 0777, mkdir reports EEXIST, the ownership check passes and chmod
        // puts the mode back to 0700, so the call still succeeds.
        EXPECT_EQ(pf::RuntimeDirectory(), (dir_ / "korva" / per_root).string());
        EXPECT_EQ(fs::status(dir_ / "korva").permissions() & fs::perms::all, fs::perms::owner_all);
        fs::remove_all(dir_ / "korva");
        fs::create_directory(dir_ / "elsewhere");
        fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "korva");
        // mkdir on the link reports EEXIST, but lstat sees a link rather than a directory, so
        // CheckOwnDirectory refuses it with ENOTDIR.
        EXPECT_EQ(pf::RuntimeDirectory(), "");
        EXPECT_EQ(errno, ENOTDIR);
    }
    {
        ScopedEnv a("KORVA_RUNTIME_DIR", nullptr);
        ScopedEnv b("XDG_RUNTIME_DIR", nullptr);
        // With neither variable set, the base falls back to /tmp/korva-<euid>.
        const std::string want = "/tmp/korva-" + std::to_string(::geteuid()) + "/" + per_root;
        EXPECT_EQ(pf::RuntimeDirectory(), want);
        // This lies outside dir_, so TearDown would not remove it; only the per-root level is
        // removed and the shared base stays.
        fs::remove(want);
    }
}

TEST_F(PathsTest, ServersOnDifferentRootsNeverShareARuntimeDirectory) {
    ScopedEnv a("KORVA_RUNTIME_DIR", nullptr);
    ScopedEnv b("XDG_RUNTIME_DIR", dir_.c_str());
    fs::create_directories(dir_ / "one");
    fs::create_directories(dir_ / "two");
    // A link to root one: realpath resolves it, so it must hash to the same subdirectory as one.
    fs::create_directory_symlink(dir_ / "one", dir_ / "one-link");
    std::string one, two, linked;
    {
        ScopedEnv root("KORVA_ROOT", (dir_ / "one").c_str());
        one = pf::RuntimeDirectory();
    }
    {
        ScopedEnv root("KORVA_ROOT", (dir_ / "two").c_str());
        two = pf::RuntimeDirectory();
    }
    {
        ScopedEnv root("KORVA_ROOT", (dir_ / "one-link").c_str());
        linked = pf::RuntimeDirectory();
    }
    EXPECT_FALSE(one.empty());
    EXPECT_NE(one, two);
    EXPECT_EQ(one, linked) << "the same root, reached through a link";
    // Both per-root directories sit directly under the korva directory of the XDG base.
    EXPECT_EQ(fs::path(one).parent_path(), dir_ / "korva");
}

}  // namespace
