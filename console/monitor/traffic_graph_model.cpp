/*
 * Computes each redraw's geometry for a scrolling traffic graph. AddSample sums values into
 * pending_. Each Draw turns pending_ into at most one new curve segment and returns the grid and
 * curve where they stand now. It then shifts the stored segments left for the next call.
 */
#include "console/monitor/traffic_graph_model.h"

#include <algorithm>
#include <cmath>

namespace korva::console::monitor {

void TrafficGraphModel::Init(int width, int height, int gridStepX, int gridStepY, int shift,
                             double peak) {
    // A zero step or peak would divide by zero; a graph drawn from them is
    // meaningless anyway, so the least usable values stand in.
    gridStepX_ = std::max(1, gridStepX);
    gridStepY_ = std::max(1, gridStepY);
    shift_ = std::max(0, shift);
    peak_ = peak >= 1 ? peak : 1;
    columns_ = std::max(0, width) / gridStepX_;
    rows_ = std::max(0, height) / gridStepY_;
    gridOffset_ = gridStepX_;
}

GraphFrame TrafficGraphModel::Draw(int w, int h) {
    GraphFrame frame;
    const int c = gridOffset_;
    gridOffset_ -= shift_;
    // With step 9 and shift 3, the first vertical line runs 9, 6, 3, 0 and then wraps to 6.
    if (gridOffset_ < 0) gridOffset_ = gridStepX_ - shift_;

    for (int k = 0; k <= columns_; ++k) {
        const int x = c + k * gridStepX_;
        frame.grid.push_back({x, 0, x, h});
    }
    for (int j = 1; j <= rows_; ++j) {
        const int y = gridStepY_ * j;
        frame.grid.push_back({0, y, w, y});
    }

    if (pending_ >= 1) {
        // Above the peak the value becomes peak - 1, so with peak 100 and height 20 a large sample
        // lands at y = 0.2, which rounds to 0.
        const double v = pending_ > peak_ ? peak_ - 1 : pending_;
        const int y = static_cast<int>(std::lround(h - v / peak_ * h));
        const GraphLine seg = segments_.empty()
                                  ? GraphLine{w, y, w - shift_, h}
                                  : GraphLine{w, y, segments_.back().x1, segments_.back().y1};
        segments_.push_back(seg);
        fed_ = true;
        pending_ = 0;
    } else if (fed_) {
        fed_ = false;
        // On a surface narrower than the shift the newest segment has already left.
        if (segments_.empty()) return frame;
        const GraphLine& newest = segments_.back();
        segments_.push_back({newest.x1, newest.y1, w, h});
    }

    frame.curve.reserve(segments_.size());
    std::ptrdiff_t gone = -1;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        GraphLine& s = segments_[i];
        frame.curve.push_back(s);
        s.x1 -= shift_;
        s.x2 -= shift_;
        if (s.x1 < 0 || s.x2 < 0) gone = static_cast<std::ptrdiff_t>(i);
    }
    // Only the last segment found past the left edge is erased, at most one per redraw.
    if (gone >= 0) segments_.erase(segments_.begin() + gone);
    return frame;
}

}  // namespace korva::console::monitor
