#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cp = korva::platform;
using namespace std::string_literals;

namespace {

const std::string kRepl = "\xEF\xBF\xBD";

TEST(CodepageTest, GbkAndUtf8Convert) {
    struct Case {
        std::string gbk, utf8;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xD6\xD0\xCE\xC4", "中文"},
        {"\xB2\xE5\xBC\xFE (*.so)", "插件 (*.so)"},
        {"\xD5\x5C", "誠"},               // trail byte that looks like a backslash
        {"\x80", "€"},                     // the Windows table, not plain GBK
        {"a\0b"s, "a\0b"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp::GbkToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(cp::Utf8ToGbk(c.utf8), c.gbk);
    }
    const std::string long_text(100000, '\xD6');  // grows the output buffer many times
    EXPECT_EQ(cp::Utf8ToGbk(cp::GbkToUtf8(long_text + "\xD0")).size(), long_text.size() + 1);
}

TEST(CodepageTest, BadInputIsReplacedNotFatal) {
    struct Case {
        std::string gbk, utf8;
    } to_utf8[] = {
        {"\xD6", kRepl},                       // lead byte cut off at the end
        {"\xA1\x40x\xD0", kRepl + "x" + kRepl},   // a pair the table lacks is one character
        {"\xFF" "x", kRepl + "x"},
        {"\xD6\x20\xD6\xD0", kRepl + " 中"},    // a space is no trail byte: it survives
    };
    for (const Case& c : to_utf8) EXPECT_EQ(cp::GbkToUtf8(c.gbk), c.utf8);

    struct Back {
        std::string utf8, gbk;
    } to_gbk[] = {
        {"\xE4\xB8", "??"},                     // cut sequence
        {"a\xC0\xAF" "b", "a??b"},              // overlong: each byte replaced
        {"😀x", "?x"},                         // not in GBK
        {"\xED\xA0\x80", "???"},                // surrogate
    };
    for (const Back& c : to_gbk) EXPECT_EQ(cp::Utf8ToGbk(c.utf8), c.gbk) << c.utf8;
}

TEST(CodepageTest, AnsiIsValidatedUtf8) {
    EXPECT_EQ(cp::AnsiToUtf8("Config/Korva.ini 中文"), "Config/Korva.ini 中文");
    EXPECT_EQ(cp::Utf8ToAnsi("\xD6\xD0x"), kRepl + kRepl + "x");
    EXPECT_TRUE(cp::IsValidUtf8("€😀"));
    for (const char* bad : {"\x80", "\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xED\xBF\xBF",
                            "\xF0\x9F\x98"}) {
        EXPECT_FALSE(cp::IsValidUtf8(bad)) << bad;
        EXPECT_TRUE(cp::IsValidUtf8(cp::AnsiToUtf8(bad)));
    }
}

TEST(CodepageTest, GbkScanningSkipsTrailBytes) {
    const std::size_t npos = std::string_view::npos;
    struct Case {
        std::string text;
        char c;
        std::size_t last, first;
    } cases[] = {
        {"C:\\dir\\ext.dll", '\\', 6, 2},
        {"C:\\\xD5\x5C.dll", '\\', 2, 2},       // 誠 ends in 0x5C
        {"\xD5\x5C", '\\', npos, npos},
        {"a\xD5\x5C\\b", '\\', 3, 3},
        {"\xD5\\", '\\', npos, npos},            // a lead byte before '\\' pairs with it
        {"x.\xD6\xD0\xCE\xC4", '.', 1, 1},
        {"\xD6.php", '.', 1, 1},                 // '.' is no trail byte: a damaged lead stands alone
        {"a,b,\xB2,c", ',', 5, 1},
        {"", '.', npos, npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp::GbkFindLast(c.text, c.c), c.last) << c.text;
        EXPECT_EQ(cp::GbkFindFirst(c.text, c.c), c.first) << c.text;
    }
    EXPECT_EQ(cp::GbkFindFirst("a,b,c", ',', 2), 3u);
    EXPECT_EQ(cp::GbkAsciiLower("PHP\xB1Z.AsP"), "php\xB1Z.asp");  // 0xB1 'Z' is one character
}

TEST(CodepageTest, ConvertsOnManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                EXPECT_EQ(cp::GbkToUtf8(cp::Utf8ToGbk("插件 " + std::to_string(i))),
                          "插件 " + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) th.join();
}

}  // namespace
