#include "console/monitor/traffic_graph_model.h"

#include <gtest/gtest.h>

namespace korva::console::monitor {
namespace {

using Lines = std::vector<GraphLine>;

TEST(TrafficGraphModelTest, GridOffsetsRunFromTheStepDownByTheShift) {
    TrafficGraphModel g;
    g.Init(282, 114, 9, 9, 3, 128 * 1024);
    EXPECT_EQ(g.Columns(), 31);
    EXPECT_EQ(g.Rows(), 12);
    std::vector<int> firstLines;
    for (int i = 0; i < 8; ++i) firstLines.push_back(g.Draw(282, 114).grid.front().x1);
    EXPECT_EQ(firstLines, (std::vector<int>{9, 6, 3, 0, 6, 3, 0, 6}));
    // A new peak keeps the curve but starts the grid again at the step.
    g.Init(282, 114, 9, 9, 3, 256 * 1024);
    EXPECT_EQ(g.Draw(282, 114).grid.front().x1, 9);
}

TEST(TrafficGraphModelTest, SegmentsForASampleSequence) {
    TrafficGraphModel g;
    g.Init(30, 20, 9, 9, 3, 100);

    g.AddSample(30);
    g.AddSample(20);  // samples between redraws add up
    GraphFrame f = g.Draw(30, 20);
    EXPECT_EQ(f.grid, (Lines{{9, 0, 9, 20}, {18, 0, 18, 20}, {27, 0, 27, 20}, {36, 0, 36, 20},
                             {0, 9, 30, 9}, {0, 18, 30, 18}}));
    EXPECT_EQ(f.curve, (Lines{{30, 10, 27, 20}}));  // the first one starts from the bottom

    g.AddSample(500);  // above the peak: one unit below it, which rounds to the top edge
    f = g.Draw(30, 20);
    EXPECT_EQ(f.curve, (Lines{{27, 10, 24, 20}, {30, 0, 27, 10}}));

    f = g.Draw(30, 20);  // nothing fed: the curve drops back to the bottom once
    EXPECT_EQ(f.curve, (Lines{{24, 10, 21, 20}, {27, 0, 24, 10}, {27, 0, 30, 20}}));
    f = g.Draw(30, 20);  // and then stays as it is, scrolling
    EXPECT_EQ(f.curve, (Lines{{21, 10, 18, 20}, {24, 0, 21, 10}, {24, 0, 27, 20}}));

    g.AddSample(0.5);  // below one: kept until enough has come in
    EXPECT_EQ(g.Draw(30, 20).curve.size(), 3u);
    g.AddSample(0.5);
    f = g.Draw(30, 20);
    EXPECT_EQ(f.curve.back(), (GraphLine{30, 20, 18, 0}));  // joins the newest start point
}

TEST(TrafficGraphModelTest, ASampleOfOneIsAFlatLineAtTheBottomAndTheListStaysBounded) {
    TrafficGraphModel g;
    g.Init(282, 114, 9, 9, 3, 128 * 1024);
    for (int i = 0; i < 500; ++i) {
        g.AddSample(1);
        const GraphFrame f = g.Draw(282, 114);
        for (const GraphLine& s : f.curve) {
            ASSERT_EQ(s.y1, 114);
            ASSERT_EQ(s.y2, 114);
            ASSERT_GE(s.x2, 0);
        }
    }
    EXPECT_LE(g.Segments().size(), 282u / 3 + 1);
    EXPECT_GE(g.Segments().size(), 282u / 3 - 1);
}

TEST(TrafficGraphModelTest, DegenerateSurfacesDoNotBreakIt) {
    TrafficGraphModel g;
    g.Init(0, 0, 0, 0, 3, 0);  // zero steps and peak would divide by zero
    for (int i = 0; i < 5; ++i) {
        g.AddSample(i % 2 ? 0 : 10);
        g.Draw(2, 2);  // narrower than the shift: segments leave at once
    }
    EXPECT_LE(g.Segments().size(), 1u);
}

}  // namespace
}  // namespace korva::console::monitor
