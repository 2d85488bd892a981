/*
 * Tests the DPI helpers with worked numbers. Scales follow the 96-DPI base and fall back to 1.0
 * for zero or tiny DPI, scaled sizes truncate toward zero, and centring halves the leftover space
 * with integer division.
 */
#include "console/shell/dpi.h"

#include <gtest/gtest.h>

namespace korva::console::shell {
namespace {

TEST(DpiScale, FollowsTheScreenAndFallsBackToOne) {
    EXPECT_FLOAT_EQ(DpiScaleFor(96), 1.0f);
    EXPECT_FLOAT_EQ(DpiScaleFor(144), 1.5f);
    EXPECT_FLOAT_EQ(DpiScaleFor(0), 1.0f);
    EXPECT_FLOAT_EQ(DpiScaleFor(0.000001), 1.0f);
}

TEST(DpiScale, SizesAreTruncatedTowardZero) {
    EXPECT_EQ(Scaled(475, 1.0f), 475);
    EXPECT_EQ(Scaled(475, 1.5f), 712);  // 712.5
    EXPECT_EQ(Scaled(372, 1.5f), 558);
    EXPECT_EQ(Scaled(35, 1.25f), 43);  // 43.75
    EXPECT_EQ(Scaled(-3, 1.5f), -4);   // -4.5 toward zero
}

// 1920-475 is 1445, and 1445/2 truncates to 722; 1080-372 is 708, and 708/2 is 354.
TEST(DpiScale, WindowsCentreOnTheScreen) {
    const Origin o = CentredOrigin(1920, 1080, 475, 372);
    EXPECT_EQ(o.left, 722);
    EXPECT_EQ(o.top, 354);
}

}  // namespace
}  // namespace korva::console::shell
