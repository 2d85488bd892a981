/*
 * Checks the pure functions against fixed examples with GoogleTest: date formatting and parsing,
 * escaping in the listing page, a table of Range fields against file sizes, and If-Range together
 * with the multipart body layout. Each case compares whole results, so a change in formatting or
 * in merge order shows up as a direct mismatch.
 */
#include "host/korvad/static_files.h"

#include <gtest/gtest.h>

namespace korva::korvad {
namespace {

TEST(StaticFilesTest, HttpDatesRoundTrip) {
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same instant parses back to 784111777, so formatting and parsing agree.
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // A leap day and the year 2100 exercise the calendar arithmetic beyond simple year lengths.
    EXPECT_EQ(HttpDate(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
    EXPECT_EQ(HttpDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
    // A negative time still formats, since the year 1969 is inside the accepted range.
    EXPECT_EQ(HttpDate(-86400), "Wed, 31 Dec 1969 00:00:00 GMT");
    // The empty string and the RFC 850 form fail the length check; "Nox" fails the month lookup;
    // "0x" fails the digit check.
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
                            "Sun, 0x Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(ParseHttpDate(bad)) << bad;
}

TEST(StaticFilesTest, ListingEscapesNames) {
    std::vector<ListingEntry> entries = {{"sub dir", true, 0, 0},
                                         {"<b>&\"x\".txt", false, 2048, 0},
                                         {"javascript:alert(document.cookie)", false, 1, 0}};
    // The path holds markup to prove the title is escaped.
    std::string page = ListingPage("/a<b>/", entries, "Korva/1.0");
    EXPECT_NE(page.find("Index of /a&lt;b&gt;/"), std::string::npos);
    // The space in the name is percent-encoded, and a directory link ends in '/'.
    EXPECT_NE(page.find("href=\"sub%20dir/\""), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&amp;&quot;x&quot;.txt"), std::string::npos);
    // In the link, '<', '>' and '"' are percent-encoded, and the '&' that EncodeSegment keeps is
    // then HTML-escaped.
    EXPECT_NE(page.find("href=\"%3Cb%3E&amp;%22x%22.txt\""), std::string::npos);
    // 2048 bytes in binary units.
    EXPECT_NE(page.find("2.0 KB"), std::string::npos);
    // No raw tag from either the path or a name reaches the page.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // A name that reads as a URL with a scheme stays a relative link.
    EXPECT_NE(page.find("href=\"javascript%3Aalert(document.cookie)\""), std::string::npos) << page;
    EXPECT_EQ(page.find("href=\"javascript:"), std::string::npos);
}

TEST(StaticFilesTest, RangeFieldsAgainstAFile) {
    using K = RangePlan::Kind;
    struct Case {
        const char* field;
        uint64_t size;
        K kind;
        std::vector<ByteRange> ranges;
    };
    // Each case gives the field, the file size, the expected kind and the expected ranges, which
    // stay empty whenever the kind is not partial.
    const Case cases[] = {
        {"bytes=0-10", 100, K::kPartial, {{0, 10}}},
        {"BYTES=5-", 100, K::kPartial, {{5, 99}}},
        {"bytes=-30", 100, K::kPartial, {{70, 99}}},
        {"bytes=-300", 100, K::kPartial, {{0, 99}}},
        {"bytes=90-500", 100, K::kPartial, {{90, 99}}},
        {"bytes=99-99", 100, K::kPartial, {{99, 99}}},
        {"bytes= 1 - 2 ,, 4-5 ,", 100, K::kPartial, {{1, 2}, {4, 5}}},
        // Asked order is kept; overlapping and adjacent ranges merge where the first was asked.
        {"bytes=50-60,0-9", 100, K::kPartial, {{50, 60}, {0, 9}}},
        {"bytes=50-60,0-9,10-19,55-70", 100, K::kPartial, {{50, 70}, {0, 19}}},
        {"bytes=0-,0-,0-,0-", 100, K::kPartial, {{0, 99}}},
        {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30", 100,
         K::kPartial, {{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}, {14, 14}, {16, 16}, {18, 18},
                       {20, 20}, {22, 22}, {24, 24}, {26, 26}, {28, 28}, {30, 30}}},
        // A 17th part: the whole file instead.
        {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30,32-32", 100,
         K::kWhole, {}},
        // Beyond 4 GB, and numbers past 64 bits.
        {"bytes=5000000000-5000000009", 6000000000, K::kPartial, {{5000000000, 5000000009}}},
        {"bytes=-99999999999999999999999", 6000000000, K::kPartial, {{0, 5999999999}}},
        {"bytes=0-99999999999999999999999", 10, K::kPartial, {{0, 9}}},
        {"bytes=99999999999999999999999-", 10, K::kUnsatisfiable, {}},
        // Nothing starts inside the file.
        {"bytes=100-", 100, K::kUnsatisfiable, {}},
        {"bytes=100-200,300-400", 100, K::kUnsatisfiable, {}},
        {"bytes=-0", 100, K::kUnsatisfiable, {}},
        {"bytes=200-,5-6", 100, K::kPartial, {{5, 6}}},
        // An empty file has no part to cut: all of it (nothing) is sent when
        // the range starts at its start or end.
        {"bytes=0-", 0, K::kWhole, {}},
        {"bytes=-5", 0, K::kWhole, {}},
        {"bytes=5-", 0, K::kUnsatisfiable, {}},
        // Ignored: another unit, or a set that does not parse.
        {"items=0-5", 100, K::kWhole, {}},
        {"bytes 0-5", 100, K::kWhole, {}},
        {"bytes\x1d" "0-5", 100, K::kWhole, {}},
        {"bytes=", 100, K::kWhole, {}},
        {"bytes=,", 100, K::kWhole, {}},
        {"bytes=abc", 100, K::kWhole, {}},
        {"bytes=5-3", 100, K::kWhole, {}},
        {"bytes=5-3,0-1", 100, K::kWhole, {}},
        {"bytes=0-1 2-3", 100, K::kWhole, {}},
        {"bytes=--5", 100, K::kWhole, {}},
        {"bytes=1-2-3", 100, K::kWhole, {}},
        {"bytes=0x10-20", 100, K::kWhole, {}},
        {"bytes=-", 100, K::kWhole, {}},
    };
    // Both the kind and the exact ranges, in asked order, must match for every case.
    for (const Case& c : cases) {
        const RangePlan plan = PlanRanges(c.field, c.size);
        EXPECT_EQ(plan.kind, c.kind) << c.field;
        EXPECT_EQ(plan.ranges, c.ranges) << c.field;
    }
    // Thousands of ranges, as much of a header as a client may send: the
    // same bytes again and again are sent once, thousands of parts not at all.
    std::string same = "bytes=0-99", many = "bytes=0-0";
    for (int i = 1; i < 3000; ++i) {
        same += "," + std::to_string(i % 50) + "-99";
        many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    }
    // All 3000 overlapping ranges merge into one part.
    EXPECT_EQ(PlanRanges(same, 1000).ranges, (std::vector<ByteRange>{{0, 99}}));
    // The disjoint bytes stay separate after merging, far more than kMaxRanges, so the field is
    // ignored.
    EXPECT_EQ(PlanRanges(many, 10000).kind, K::kWhole);
}

TEST(StaticFilesTest, IfRangeAndMultipartLayout) {
    const time_t modified = 784111777;
    EXPECT_TRUE(IfRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", modified, modified + 10));
    // Blanks around the date are trimmed.
    EXPECT_TRUE(IfRangeHolds(" Sun, 06 Nov 1994 08:49:37 GMT ", modified, modified + 10));
    EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:38 GMT", modified, modified + 10));
    // A date equal to the current second does not hold, even when it matches exactly.
    EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", modified, modified)) << "changed this second";
    // Entity tags, weak or strong, and free text never parse as dates, so they never hold.
    EXPECT_FALSE(IfRangeHolds("\"abc\"", modified, modified + 10));
    EXPECT_FALSE(IfRangeHolds("W/\"abc\"", modified, modified + 10));
    EXPECT_FALSE(IfRangeHolds("yesterday", modified, modified + 10));

    EXPECT_EQ(ContentRange({5000000000, 5000000009}, 6000000000), "bytes 5000000000-5000000009/6000000000");
    // With one range the boundary goes unused and the head stays empty.
    const auto one = RangePieces({{3, 7}}, 10, "text/plain", "");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].head, "");
    EXPECT_EQ(one[0].offset, 3u);
    EXPECT_EQ(one[0].length, 5u);

    const std::string file = "0123456789";
    // Ranges are laid out in the given order, not sorted by offset.
    const auto parts = RangePieces({{8, 9}, {0, 1}}, 10, "text/plain", "XYZ");
    std::string body;
    for (const FilePiece& p : parts) body += p.head + file.substr(p.offset, p.length);
    EXPECT_EQ(body,
              "\r\n--XYZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 8-9/10\r\n\r\n89"
              "\r\n--XYZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
              "\r\n--XYZ--\r\n");
    // The computed length equals the bytes of the assembled body.
    EXPECT_EQ(PiecesLength(parts), body.size());
}

}  // namespace
}  // namespace korva::korvad
