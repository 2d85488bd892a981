#include "host/korvad/static_files.h"

#include <gtest/gtest.h>

namespace korva::korvad {
namespace {

TEST(StaticFilesTest, HttpDatesRoundTrip) {
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
    EXPECT_EQ(HttpDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
    EXPECT_EQ(HttpDate(-86400), "Wed, 31 Dec 1969 00:00:00 GMT");
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
                            "Sun, 0x Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(ParseHttpDate(bad)) << bad;
}

TEST(StaticFilesTest, ListingEscapesNames) {
    std::vector<ListingEntry> entries = {{"sub dir", true, 0, 0},
                                         {"<b>&\"x\".txt", false, 2048, 0},
                                         {"javascript:alert(document.cookie)", false, 1, 0}};
    std::string page = ListingPage("/a<b>/", entries, "Korva/1.0");
    EXPECT_NE(page.find("Index of /a&lt;b&gt;/"), std::string::npos);
    EXPECT_NE(page.find("href=\"sub%20dir/\""), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&amp;&quot;x&quot;.txt"), std::string::npos);
    EXPECT_NE(page.find("href=\"%3Cb%3E&amp;%22x%22.txt\""), std::string::npos);
    EXPECT_NE(page.find("2.0 KB"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // A name that reads as a URL with a scheme stays a relative link.
    EXPECT_NE(page.find("href=\"javascript%3Aalert(document.cookie)\""), std::string::npos) << page;
    EXPECT_EQ(page.find("href=\"javascript:"), std::string::npos);
}

}  // namespace
}  // namespace korva::korvad
