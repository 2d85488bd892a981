/*
 * Table-driven tests for the control block helpers. Each helper is checked at its boundaries:
 * empty input, a root longer than the path, saturation, truncation at the buffer capacity, and
 * refusal of line breaks or oversized paths. Double-byte GBK input is included where the helper
 * scans bytes.
 */
#include "plugins/isapi/control_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace korva::isapi {
namespace {

// Each case gives a root, a translated path and the expected PathInfo. Several cases show that
// only the root's length matters.
TEST(IsapiControlBlockTest, PathInfoIsTheTranslatedPathBelowTheRoot) {
    struct Case {
        const char* root;
        const char* translated;
        std::string expected;
    } cases[] = {
        {"/www", "/www/a/b.dll", "/a/b.dll"},
        {"/www", "/www/app/run.dll", "/app/run.dll"},
        {"", "/www/x.dll", "/www/x.dll"},
        {"/www", "/www", ""},                // nothing below the root
        {"/www/longer/root", "/www/x", ""},  // the root is the longer
        {"/abc", "/xyz/x.dll", "/x.dll"},    // bytes are cut, not compared
        {"/www", "/www/\xd6\xd0.dll", "/\xd6\xd0.dll"},
    };
    // The translated path is streamed on failure so the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(PathInfo(c.root, c.translated), c.expected) << c.translated;

    // 5000 bytes below the root must be cut to exactly kPathInfoLimit.
    const std::string long_path = "/www" + std::string(5000, 'p');
    EXPECT_EQ(PathInfo("/www", long_path), std::string(kPathInfoLimit, 'p'));
}

TEST(IsapiControlBlockTest, FileExtensionIsLoweredAfterTheLastDot) {
    EXPECT_EQ(FileExtension("/www/a/b.dll"), "dll");
    EXPECT_EQ(FileExtension("/www/Run.DLL"), "dll");
    EXPECT_EQ(FileExtension("/www/a.b/Run.So"), "so");
    EXPECT_EQ(FileExtension("/www/v1.2/run"), "2/run");  // the last dot may be in a directory
    EXPECT_EQ(FileExtension("/www/x."), "");
    EXPECT_EQ(FileExtension("/www/noext"), std::nullopt);
    EXPECT_EQ(FileExtension(""), std::nullopt);
    // A double-byte character keeps its bytes; ASCII after it is lowered.
    EXPECT_EQ(FileExtension("/www/a.\xd6\xd0X"), "\xd6\xd0x");
}

// Covers leading blanks, a plus sign, trailing junk, the exact 2147483647 boundary, values past
// uint64_t and negative numbers.
TEST(IsapiControlBlockTest, TotalBytesClampsTheContentLength) {
    struct Case {
        const char* text;
        DWORD expected;
    } cases[] = {
        {"0", 0},
        {"123", 123},
        {"  42", 42},
        {"+7", 7},
        {"12abc", 12},
        {"2147483647", 2147483647u},
        {"2147483648", 2147483647u},
        {"5000000000", 2147483647u},
        {"99999999999999999999999999", 2147483647u},
        {"-1", 0},
        {"-5000000000", 0},
        {"abc", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TotalBytes(c.text), c.expected) << c.text;
}

TEST(IsapiControlBlockTest, OwnVariablesComeFromTheHostValues) {
    std::map<std::string, std::string> host_values{
        {"DOCUMENT_ROOT", "/srv/www"}, {"INSTANCE_ID", "3"}, {"HTTPS", "on"}};
    // Stands in for the host's variable lookup and returns an empty string for names it does not
    // hold.
    auto host = [&](const char* name) {
        auto it = host_values.find(name);
        return it == host_values.end() ? std::string() : it->second;
    };
    EXPECT_EQ(OwnVariable("APPL_PHYSICAL_PATH", host), "/srv/www");
    EXPECT_EQ(OwnVariable("APPL_MD_PATH", host), "/LM/W3SVC/3/ROOT");
    EXPECT_EQ(OwnVariable("INSTANCE_META_PATH", host), "/LM/W3SVC/3");
    EXPECT_EQ(OwnVariable("SERVER_PORT_SECURE", host), "1");
    EXPECT_EQ(OwnVariable("REMOTE_ADDR", host), std::nullopt);
    EXPECT_EQ(OwnVariable("server_port_secure", host), std::nullopt);  // callers raise first
    // Anything other than exactly "on" yields "0", including upper case, a trailing space and
    // empty.
    for (const char* https : {"off", "ON", "on ", ""}) {
        host_values["HTTPS"] = https;
        EXPECT_EQ(OwnVariable("SERVER_PORT_SECURE", host), "0") << https;
    }
    EXPECT_EQ(UpperName("server_Port_secure"), "SERVER_PORT_SECURE");
}

TEST(IsapiControlBlockTest, CopyTruncatedKeepsTheTerminatorInsideTheCapacity) {
    char buffer[8];
    // The '#' fill shows which bytes CopyTruncated left untouched.
    std::memset(buffer, '#', sizeof buffer);
    CopyTruncated("/LM/W3SVC/1/ROOT", buffer, 5);
    EXPECT_STREQ(buffer, "/LM/");
    // Capacity 5 must leave index 5 alone: "/LM/" ends with its terminator at index 4.
    EXPECT_EQ(buffer[5], '#');
    CopyTruncated("ab", buffer, 8);
    EXPECT_STREQ(buffer, "ab");
    buffer[0] = '#';
    // Capacity 0 writes nothing, not even a terminator.
    CopyTruncated("ab", buffer, 0);
    EXPECT_EQ(buffer[0], '#');
    // A null buffer must return without writing.
    CopyTruncated("ab", nullptr, 8);
}

TEST(IsapiControlBlockTest, HeaderTexts) {
    EXPECT_EQ(RedirectHeader("/next?a=1"), "Status: 302 Found\r\nLocation: /next?a=1");
    // An embedded CRLF would add a Set-Cookie line, so the URL is refused. A bare LF on the next
    // line is refused too.
    EXPECT_EQ(RedirectHeader("/a\r\nSet-Cookie: x=1"), std::nullopt);
    EXPECT_EQ(RedirectHeader("/a\nX: 1"), std::nullopt);
    EXPECT_EQ(StatusHeader("404 Not Found", "Content-Type: text/plain\r\n\r\n"),
              "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\n");
    EXPECT_EQ(StatusHeader("200 OK", ""), "Status: 200 OK\r\n");
    EXPECT_EQ(StatusHeader("", "Content-Type: text/plain\r\n\r\n"),
              "Content-Type: text/plain\r\n\r\n");
}

TEST(IsapiControlBlockTest, MapUrlToPathRefusesWhatWouldOverrunLpszPath) {
    EXPECT_EQ(MapUrlToPath("/srv/www", "/images/a.png"), "/srv/www/images/a.png");
    EXPECT_EQ(MapUrlToPath("/srv/www", ""), "/srv/www");
    const std::string root = "/r";
    // "/r" plus MAX_PATH - 3 bytes is MAX_PATH - 1 bytes, which fits with its terminator. The next
    // call adds one byte and must fail.
    EXPECT_EQ(MapUrlToPath(root, std::string(MAX_PATH - 1 - root.size(), 'u'))->size(),
              MAX_PATH - 1u);
    EXPECT_EQ(MapUrlToPath(root, std::string(MAX_PATH - root.size(), 'u')), std::nullopt);
}

TEST(IsapiControlBlockTest, NoExtensionFragmentEscapesTheExtension) {
    EXPECT_EQ(NoExtensionFragment("dll"),
              "<li>No ISAPI extension to handle the 'dll' request</li>");
    // Each of &, <, > and " appears once and must be replaced.
    EXPECT_EQ(NoExtensionFragment("<b>&\""),
              "<li>No ISAPI extension to handle the '&lt;b&gt;&amp;&quot;' request</li>");
}

TEST(IsapiControlBlockTest, ConsoleLineHasTwoTabsAndCrLf) {
    EXPECT_EQ(ConsoleLine("ISAPI: No extension loaded."), "\t\tISAPI: No extension loaded.\r\n");
}

}  // namespace
}  // namespace korva::isapi
