/*
 * Tests the ISAPI configuration reader and the server-root lookup. SplitList must cut on every
 * comma and keep empty and space-padded members. ReadConfig must walk the [ISAPI] and [Handlers]
 * Enabled lists in order, drop entries with no value, and read nothing else when no extension is
 * enabled. ServerRoot must prefer a non-empty KORVA_ROOT over the executable directory.
 */
#include "plugins/isapi/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/paths.h"

namespace korva::isapi {
namespace {

using platform::profile::Document;

TEST(IsapiConfigTest, SplitKeepsEveryMemberAsWritten) {
    EXPECT_EQ(SplitList("a,b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitList(" a , B"), (std::vector<std::string>{" a ", " B"}));
    EXPECT_EQ(SplitList("a,"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(SplitList(""), (std::vector<std::string>{""}));
}

// "empty" and "missing" have no path and are dropped. "none=" gives no handler, but "so=gone" is
// kept even though no library named "gone" exists, so handlers are not checked against libraries.
TEST(IsapiConfigTest, ReadsLibrariesAndHandlersInListOrder) {
    const Config c = ReadConfig(Document::Parse(
        "[ISAPI]\r\nEnabled=b,a,empty,missing\r\na=/ext/a.so\r\nb=b.so\r\nempty=\r\n"
        "[Handlers]\r\nEnabled=dll,DLL,none,so\r\ndll=a\r\nDLL=b\r\nnone=\r\nso=gone\r\n"));
    ASSERT_TRUE(c.enabled);
    ASSERT_EQ(c.libraries.size(), 2u);  // names without a path are left out silently
    EXPECT_EQ(c.libraries[0].name, "b");
    EXPECT_EQ(c.libraries[0].path, "b.so");
    EXPECT_EQ(c.libraries[1].name, "a");
    EXPECT_EQ(c.libraries[1].path, "/ext/a.so");
    ASSERT_EQ(c.handlers.size(), 3u);
    EXPECT_EQ(c.handlers[0].file_extension, "dll");
    EXPECT_EQ(c.handlers[0].extension_name, "a");
    EXPECT_EQ(c.handlers[1].file_extension, "DLL");  // kept as written
    EXPECT_EQ(c.handlers[1].extension_name, "a");    // key names ignore case: the first line wins
    EXPECT_EQ(c.handlers[2].file_extension, "so");
    EXPECT_EQ(c.handlers[2].extension_name, "gone");
}

TEST(IsapiConfigTest, WithoutEnabledExtensionsNothingElseIsRead) {
    // Covers both an empty document and an empty Enabled list. In the second, a complete
    // [Handlers] section is still ignored.
    for (const char* text : {"", "[ISAPI]\r\nEnabled=\r\n[Handlers]\r\nEnabled=dll\r\ndll=a\r\n"}) {
        const Config c = ReadConfig(Document::Parse(text));
        EXPECT_FALSE(c.enabled);
        EXPECT_TRUE(c.libraries.empty());
        EXPECT_TRUE(c.handlers.empty());
    }
}

// A 3000-byte value must come back whole, byte for byte.
TEST(IsapiConfigTest, LongValuesAreReadWhole) {
    std::string path = "/" + std::string(3000, 'x') + ".so";
    const Config c = ReadConfig(Document::Parse("[ISAPI]\nEnabled=a\na=" + path + "\n"));
    ASSERT_EQ(c.libraries.size(), 1u);
    EXPECT_EQ(c.libraries[0].path, path);
}

// This changes the process environment. The order matters: set, then empty (treated like unset),
// then removed, so later tests see no KORVA_ROOT.
TEST(IsapiConfigTest, ServerRootIsTheEnvironmentOverrideOrTheExecutableDirectory) {
    ASSERT_EQ(::setenv("KORVA_ROOT", "/srv/korva", 1), 0);
    EXPECT_EQ(ServerRoot(), "/srv/korva");
    // ConfigPath appends "/Plugins/ISAPI.ini" to the root it is given.
    EXPECT_EQ(ConfigPath(ServerRoot()), "/srv/korva/Plugins/ISAPI.ini");
    ASSERT_EQ(::setenv("KORVA_ROOT", "", 1), 0);
    EXPECT_EQ(ServerRoot(), platform::ExecutableDirectory());
    ASSERT_EQ(::unsetenv("KORVA_ROOT"), 0);
    EXPECT_EQ(ServerRoot(), platform::ExecutableDirectory());
}

}  // namespace
}  // namespace korva::isapi
