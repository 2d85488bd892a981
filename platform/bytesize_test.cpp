/*
 * Checks FormatByteSize against a table of byte counts and their expected texts. The table covers
 * the step from bytes to KB at 1024, digits cut rather than rounded, the move to the next unit
 * from 1000 units up, and the largest 64-bit value.
 */
#include "platform/bytesize.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using korva::platform::FormatByteSize;

// Two cases traced: 23506 bytes gives 23506 * 100 / 1024 = 2295 hundredths, two whole digits, so
// "22.9 KB". 1024000 reaches 1000 KB and gives 102400000 / 1048576 = 97 hundredths, so "0.97 MB".
TEST(ByteSizeTest, ShowsThreeSignificantDigitsCut) {
    struct Case {
        std::uint64_t bytes;
        const char* want;
    } cases[] = {
        {0, "0 bytes"},
        {532, "532 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1340, "1.30 KB"},               // 1.308..: cut, not rounded
        {1536, "1.50 KB"},
        {10191, "9.95 KB"},
        {10239, "9.99 KB"},
        {10240, "10.0 KB"},
        {23506, "22.9 KB"},
        {100353, "98.0 KB"},
        {102400, "100 KB"},
        {1022286, "998 KB"},
        {1023999, "999 KB"},
        {1024000, "0.97 MB"},            // 1000 KB and more: the next unit
        {1046862, "0.99 MB"},
        {1048576, "1.00 MB"},
        {2400016, "2.28 MB"},
        {1048574619, "999 MB"},
        {1073741775, "0.99 GB"},
        {2400000000, "2.23 GB"},
        {4294967295, "3.99 GB"},         // the largest 32-bit size
        {std::uint64_t(0xff) << 32 | 0xfffffa9b, "0.99 TB"},
        {std::uint64_t(1) << 50, "1.00 PB"},
        {std::uint64_t(1) << 60, "1.00 EB"},
        {UINT64_MAX, "15.9 EB"},
    };
    // The byte count goes into the failure message, so a failing row can be told apart.
    for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
