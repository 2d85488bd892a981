// The traffic graph's geometry without a surface: a grid that scrolls left by
// `shift` pixels per redraw and a curve of line segments, one per redraw,
// that scroll with it and leave at the left edge. Draw returns what to paint.
// One thread at a time.
#pragma once

#include <deque>
#include <vector>

namespace korva::console::monitor {

struct GraphLine {
    int x1, y1, x2, y2;
    bool operator==(const GraphLine&) const = default;
};

struct GraphFrame {
    std::vector<GraphLine> grid;   // vertical lines first, then horizontal
    std::vector<GraphLine> curve;  // oldest first, where they are drawn this time
};

class TrafficGraphModel {
  public:
    // Keeps the curve and the pending sample; resets the grid's scroll.
    void Init(int width, int height, int gridStepX, int gridStepY, int shift, double peak);
    void AddSample(double value) { pending_ += value; }
    GraphFrame Draw(int width, int height);

    int GridOffset() const { return gridOffset_; }
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    double Peak() const { return peak_; }
    const std::deque<GraphLine>& Segments() const { return segments_; }

  private:
    int gridStepX_ = 9;
    int gridStepY_ = 9;
    int shift_ = 3;
    double peak_ = 128 * 1024;
    int columns_ = 0;
    int rows_ = 0;
    int gridOffset_ = 9;
    double pending_ = 0;
    std::deque<GraphLine> segments_;
    bool fed_ = false;
};

}  // namespace korva::console::monitor
