/*
 * Table-driven checks of the formatting functions on ordinary values, rounding boundaries,
 * negatives and the integer limits. It also checks the exact text of the header block. Each
 * failing case is reported with its input value.
 */
#include "plugins/status/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korva::status {
namespace {

// 1023 bytes rounds up to "1.00" and 5 bytes rounds down to "0.00". At the int32 limits,
// 2147483647 / 1024 = 2097151.999... and rounds to "2097152.00".
TEST(StatusFormatTest, Kilobytes) {
    struct {
        int32_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.00"},        {1536, "1.50"},       {1024, "1.00"},
        {12646, "12.35"},   {1023, "1.00"},       {5, "0.00"},
        {-512, "-0.50"},    {std::numeric_limits<int32_t>::max(), "2097152.00"},
        {std::numeric_limits<int32_t>::min(), "-2097152.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatKilobytes(c.bytes), c.text) << c.bytes;
}

// 922337203685477631 is one below kTotalResetAt. The int64 minimum checks the unsigned magnitude
// path.
TEST(StatusFormatTest, GroupThousands) {
    struct {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {922337203685477631, "922,337,203,685,477,631"},
        {-1234, "-1,234"},
        {-100, "-100"},
        {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) EXPECT_EQ(GroupThousands(c.value), c.text) << c.value;
}

TEST(StatusFormatTest, RecordIsSixPlainFields) {
    EXPECT_EQ(FormatRecord({}, 4242), "0|0|0|0|0|4242");
    // The aggregate fills connections, up_total, down_total, up_speed and down_speed in that
    // order. A negative speed prints with its minus sign.
    RecordSums sums{3, 922337203685477631, 1234567, 1536, -1, };
    EXPECT_EQ(FormatRecord(sums, 1), "3|922337203685477631|1234567|1536|-1|1");
}

// 524: posix_spawn is given this process's environment, including the KORVA_STATUS_SHM that SetUp
// sets.
TEST(StatusFormatTest, HeaderBlock) {
    EXPECT_EQ(PageHeaders(0),
              "Content-Type: text/html; charset=gb2312\r\nContent-Length: 0\r\n"
              "X-Powered-By: Korva Web Server\r\nCache-Control: no-cache, no-store, "
              "must-revalidate\r\nPragma: no-cache");
    EXPECT_NE(PageHeaders(1234).find("\r\nContent-Length: 1234\r\n"), std::string::npos);
}

}  // namespace
}  // namespace korva::status
