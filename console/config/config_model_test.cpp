/*
 * Checks the configuration model against real files in a temporary root and against its pure
 * string functions. It covers how switches, numbers and comma lists are spelled, how values read
 * with defaults and get cut, how list sections gain and lose members, how MimeTypes.ini text is
 * listed, and how the Hosts directory is enumerated. Fixture tests write files through TempRoot
 * and read them back through the model. Expected file text uses CRLF line ends, as WriteValue
 * produces.
 */
#include "console/config/config_model.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "console/tests/temp_root.h"

namespace korva::console::config {
namespace {

using testing::TempRoot;
using Members = std::vector<std::string>;

class ConfigModelTest : public ::testing::Test {
  protected:
    std::string Ini() const { return root.Path("Config/Korva.ini"); }
    TempRoot root;
};

TEST_F(ConfigModelTest, SwitchesReadOnOnlyForTrueInAnyCase) {
    root.Write("Config/Korva.ini",
               "[Settings]\r\nA=true\r\nB=TRUE\r\nC=True\r\nD=1\r\nE=yes\r\nF=\r\nG=Truex\r\n");
    // A switch is on only when its text upper-cases to exactly TRUE. So "1", "yes", an empty value
    // and "Truex" with its extra letter all read off.
    for (const char* key : {"A", "B", "C"}) EXPECT_TRUE(ReadSwitch(Ini(), "Settings", key)) << key;
    for (const char* key : {"D", "E", "F", "G"})
        EXPECT_FALSE(ReadSwitch(Ini(), "Settings", key)) << key;
    // A missing key, and even a missing file, reads on, unlike the present but empty F above,
    // which reads off.
    EXPECT_TRUE(ReadSwitch(Ini(), "Settings", "Missing"));
    EXPECT_TRUE(ReadSwitch(root.Path("Config/NoSuchFile.ini"), "Settings", "A"));
}

TEST(ParseInteger, ReadsTheLeadingNumberLikeAtoi) {
    // "- 3" gives 0 because a blank after the sign ends the number. "2147483648" is one past
    // INT_MAX and clamps, while "-2147483648" is exactly INT_MIN.
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"abc", 0},
        {"30000", 30000},
        {" 42", 42},
        {"-5", -5},
        {"+7", 7},
        {"12abc", 12},
        {"- 3", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ParseInteger(text), value) << '"' << text << '"';
}

TEST_F(ConfigModelTest, MissingKeyGivesDefaultButEmptyValueStaysEmpty) {
    root.Write("Config/Korva.ini", "[Settings]\r\nEmpty=\r\nWord=abc\r\n");
    EXPECT_EQ(ReadValue(Ini(), "Settings", "MaxConn", "30000"), "30000");
    // The key is present, so its empty value wins over the default "30000" and parses to 0. "abc"
    // has no leading digit and also gives 0.
    EXPECT_EQ(ParseInteger(ReadValue(Ini(), "Settings", "Empty", "30000")), 0);
    EXPECT_EQ(ParseInteger(ReadValue(Ini(), "Settings", "Word", "30000")), 0);
}

TEST_F(ConfigModelTest, ReadStripsLeadingBlanksFromNamesAndCutsLongValues) {
    const std::string longValue(20000, 'x');
    root.Write("Config/Korva.ini", "[Settings]\r\nServerAdmin=" + longValue + "\r\n");
    // The leading blank, tab and CRLF are stripped from path, section and key, so this reads the
    // plain key. The 20000-character value comes back as kValueCapacity - 1 = 10239 characters.
    const std::string value = ReadValue(" " + Ini(), "\t Settings", "\r\nServerAdmin", "");
    EXPECT_EQ(value, std::string(kValueCapacity - 1, 'x'));
}

TEST_F(ConfigModelTest, WriteCreatesFileAndSectionAndKeepsValueAsTyped) {
    const std::string file = root.Path("Config/New.ini");
    // The value is stored as given, non-ASCII text and angle brackets included, under a new
    // section header with CRLF ends.
    ASSERT_TRUE(WriteValue(file, "Settings", "ServerAdmin", "管理员 <a@b>"));
    EXPECT_EQ(root.Read("Config/New.ini"), "[Settings]\r\nServerAdmin=管理员 <a@b>\r\n");
    // The directory does not exist, so the file cannot be created and the write reports false.
    EXPECT_FALSE(WriteValue(root.Path("NoDir/Korva.ini"), "Settings", "MaxConn", "1"));
}

TEST(CommaList, SplitsOnCommasKeepingInnerEmptiesButNotTheTail) {
    // "a,," gives "a" and "": the empty text between the commas is kept, the empty tail is not.
    // "," alone gives one empty member, and blanks inside members stay.
    const std::pair<const char*, Members> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {",", {""}},
        {"a,,", {"a", ""}},
        {" a , b", {" a ", " b"}},
        {"插件,脚本", {"插件", "脚本"}},
    };
    for (const auto& [text, members] : cases) EXPECT_EQ(SplitCommaList(text), members) << text;
    // Joining is the inverse of splitting for inner empties, so {"a","","b"} gives back "a,,b".
    EXPECT_EQ(JoinCommaList({"a", "", "b"}), "a,,b");
}

TEST(CommaList, AddPutsPluginsInFrontAndOthersAtTheEnd) {
    EXPECT_EQ(AddedToList(ListKind::Plugins, "a,b", "new"), "new,a,b");
    EXPECT_EQ(AddedToList(ListKind::HandlerMap, "php,asp", "jsp"), "php,asp,jsp");
    EXPECT_EQ(AddedToList(ListKind::Ssl, "one", "two"), "one,two");
    for (ListKind kind : {ListKind::Plugins, ListKind::HandlerMap, ListKind::Ssl}) {
        // With an empty list no comma is added for any kind, so the result is the member alone.
        EXPECT_EQ(AddedToList(kind, "", "x"), "x");
    }
}

TEST(CommaList, RemoveDropsFirstMatchOrEveryMatchForHandlerMap) {
    struct Case {
        ListKind kind;
        const char* list;
        const char* member;
        const char* result;
    };
    const Case cases[] = {
        {ListKind::Plugins, "a,b,c,b", "b", "a,c,b"},
        {ListKind::Ssl, "a,b,c,b", "b", "a,c,b"},
        {ListKind::HandlerMap, "php,asp,php", "php", "asp"},
        {ListKind::Plugins, "A,a", "a", "A"},  // case-sensitive
        {ListKind::HandlerMap, "PHP,php", "php", "PHP"},
        {ListKind::Plugins, "a", "a", ""},
        {ListKind::Plugins, "a,b", "x", "a,b"},
        {ListKind::Plugins, "a,,b", "", "a,b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemovedFromList(c.kind, c.list, c.member), c.result)
            << c.list << " - " << c.member;
    }
}

TEST(CommaList, EnabledIsReservedInAnyCase) {
    for (const char* name : {"Enabled", "ENABLED", "enabled", "eNaBlEd"}) {
        EXPECT_TRUE(IsReservedListName(name)) << name;
    }
    // No trimming is done, so " Enabled" with its leading blank is not reserved, and neither is a
    // prefix or extension of the word.
    for (const char* name : {"Enable", "Enabled1", " Enabled", ""}) {
        EXPECT_FALSE(IsReservedListName(name)) << name;
    }
}

TEST_F(ConfigModelTest, ReadListGivesMembersWhoseEmptyOneHasNoKey) {
    root.Write("Config/Korva.ini", "[Plugins]\r\nEnabled=a,,b\r\na=/p/a.so\r\nb=/p/b.so\r\n");
    const Members members = ReadList(Ini(), ListKind::Plugins);
    // ReadList keeps the empty middle member, and no key named by the empty string exists, so its
    // lookup gives the default.
    ASSERT_EQ(members, (Members{"a", "", "b"}));
    EXPECT_EQ(ReadValue(Ini(), "Plugins", members[1], "<missing>"), "<missing>");
    // A list whose section is absent reads as no members.
    EXPECT_TRUE(ReadList(Ini(), ListKind::HandlerMap).empty());
}

TEST_F(ConfigModelTest, RemovingOnlyMemberLeavesEmptyEnabledAndDeletesItsKey) {
    root.Write("Config/Korva.ini",
               "[Plugins]\r\nBufferSize=64\r\nEnabled=status\r\nstatus=/p/s.so\r\n");
    ASSERT_TRUE(RemoveListMember(Ini(), ListKind::Plugins, "status"));
    // Enabled stays as an empty value rather than being deleted. The member's key "status" goes,
    // and BufferSize is untouched.
    EXPECT_EQ(root.Read("Config/Korva.ini"), "[Plugins]\r\nBufferSize=64\r\nEnabled=\r\n");
    // Because the key is kept, the empty value reads as "" rather than the default.
    EXPECT_EQ(ReadValue(Ini(), "Plugins", "Enabled", "default"), "");
}

TEST_F(ConfigModelTest, RemovingHandlerMapAndCertificateDeletesKeyOrSection) {
    root.Write("Config/Korva.ini",
               "[HandlerMap]\r\nEnabled=php,asp,php\r\nphp=fcgi\r\nasp=isapi\r\n"
               "[SSL]\r\nEnabled=main,spare\r\n[main]\r\nFile=/c/main.crt\r\n[spare]\r\nFile=/c/"
               "s.crt\r\n");
    // Removing "php" clears both list entries and the single php key. Removing "main" from [SSL]
    // deletes the whole [main] section.
    ASSERT_TRUE(RemoveListMember(Ini(), ListKind::HandlerMap, "php"));
    ASSERT_TRUE(RemoveListMember(Ini(), ListKind::Ssl, "main"));
    EXPECT_EQ(ReadValue(Ini(), "HandlerMap", "Enabled", ""), "asp");
    EXPECT_EQ(ReadValue(Ini(), "HandlerMap", "php", "<none>"), "<none>");
    EXPECT_EQ(ReadValue(Ini(), "HandlerMap", "asp", ""), "isapi");
    EXPECT_EQ(ReadValue(Ini(), "SSL", "Enabled", ""), "spare");
    EXPECT_EQ(ReadValue(Ini(), "main", "File", "<none>"), "<none>");
    EXPECT_EQ(ReadValue(Ini(), "spare", "File", ""), "/c/s.crt");
}

TEST_F(ConfigModelTest, AddingWritesTheListByItsSectionRule) {
    root.Write("Config/Korva.ini", "[Plugins]\r\nEnabled=a,b\r\n");
    ASSERT_TRUE(AddListMember(Ini(), ListKind::Plugins, "new"));
    ASSERT_TRUE(AddListMember(Ini(), ListKind::HandlerMap, "php"));
    EXPECT_EQ(ReadValue(Ini(), "Plugins", "Enabled", ""), "new,a,b");
    // [HandlerMap] did not exist, so the write creates it with Enabled holding just "php".
    EXPECT_EQ(ReadValue(Ini(), "HandlerMap", "Enabled", ""), "php");
}

TEST(MimeTypes, ListsOnlyLinesThatSplitIntoTwoPartsUnderAnExactHeader) {
    // Traced line by line: the empty line, ";comment" and "noeq" have no "=". "empty=" splits into
    // one part, because its empty tail is not a part. "a=b=c" splits into three. All of these are
    // dropped, while "=noext" keeps an empty extension.
    const auto entries = ParseMimeTypes(
        "[MimeTypes]\r\nhtml=text/html\r\n\r\n;comment\r\n css = text/css \r\n"
        "empty=\r\n=noext\r\na=b=c\r\njs=application/javascript\r\nnoeq\r\n");
    ASSERT_TRUE(entries.has_value());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : *entries) got.emplace_back(e.extension, e.type);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"html", "text/html"},
        {" css ", " text/css "},
        {"", "noext"},
        {"js", "application/javascript"}};
    EXPECT_EQ(got, want);
}

TEST(MimeTypes, AnythingBeforeTheHeaderListsNothing) {
    // Any bytes or blank before the header, another letter case, an empty text or a missing header
    // all give nullopt.
    for (const char* text :
         {"\xEF\xBB\xBF[MimeTypes]\r\nhtml=text/html\r\n",
          ";types\r\n[MimeTypes]\r\nhtml=text/html\r\n", " [MimeTypes]\r\nhtml=text/html\r\n",
          "[mimetypes]\r\nhtml=text/html\r\n", "", "html=text/html\r\n"}) {
        EXPECT_FALSE(ParseMimeTypes(text).has_value()) << text;
    }
    // The header alone without a line break is one line, giving an empty listing, not nullopt.
    // LF-only text splits like CRLF.
    EXPECT_TRUE(ParseMimeTypes("[MimeTypes]")->empty());
    EXPECT_EQ(ParseMimeTypes("[MimeTypes]\nhtml=text/html\n")->size(), 1u);
}

TEST_F(ConfigModelTest, ReadMimeTypesOfMissingFileListsNothing) {
    // A missing file reads like a bad header, nullopt rather than an empty listing.
    EXPECT_FALSE(ReadMimeTypes(root.Path("Config/MimeTypes.ini")).has_value());
    root.Write("Config/MimeTypes.ini", "[MimeTypes]\r\ntxt=text/plain\r\n");
    ASSERT_TRUE(ReadMimeTypes(root.Path("Config/MimeTypes.ini")).has_value());
}

TEST_F(ConfigModelTest, SitesAreIniFilesNamedWithSpacesAndCaseKept) {
    root.Write("Hosts/My Site.ini", "");
    root.Write("Hosts/UPPER.INI", "");
    root.Write("Hosts/a.ini", "");
    root.Write("Hosts/notes.txt", "");
    root.Write("Hosts/.ini", "");
    root.Write("Hosts/site.ini.bak", "");
    std::filesystem::create_directory(root.Path("Hosts/folder.ini"));
    // "notes.txt" and "site.ini.bak" do not end in .ini, ".ini" would name an empty site, and
    // "folder.ini" is a directory. The expected order puts "a" after the upper-case names.
    EXPECT_EQ(EnumerateSites(root.Path("Hosts")), (Members{"My Site", "UPPER", "a"}));
    EXPECT_TRUE(EnumerateSites(root.Path("NoHosts")).empty());
}

TEST_F(ConfigModelTest, SiteKeysReadWithTheirDefaults) {
    root.Write("Hosts/blog.ini",
               "[VirtualHost]\r\nauthority=*.example.org\r\nbind_ip=::\r\ndoc_root=/srv/blog\r\n"
               "default_pages=index.php,index.html\r\n");
    const SiteFile site = ReadSite(root.Path("Hosts/blog.ini"));
    EXPECT_EQ(site.authority, "*.example.org");
    EXPECT_EQ(site.bindIp, "::");
    // A missing bind_port reads 0, run_level defaults to "static", use_ssl to "0", and the SSL
    // section to empty.
    EXPECT_EQ(site.bindPort, 0);
    EXPECT_EQ(site.runLevel, "static");
    EXPECT_EQ(site.useSsl, "0");
    EXPECT_EQ(site.sslSection, "");
    EXPECT_TRUE(site.IsComplete());
    // A missing file leaves every key empty, so the site is not complete.
    EXPECT_FALSE(ReadSite(root.Path("Hosts/none.ini")).IsComplete());
}

}  // namespace
}  // namespace korva::console::config
