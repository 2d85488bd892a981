// Screen scaling of the console's layout: every size is designed for 96 DPI
// and multiplied by the screen's scale. Pure functions, any thread.
#pragma once

namespace korva::console::shell {

// The scale for a screen of `logicalDpi` dots per inch; 1.0 when that is 0 or
// too small to divide by.
float DpiScaleFor(double logicalDpi);

// `size` at `scale`, truncated toward zero.
inline int Scaled(int size, float scale) {
    return static_cast<int>(static_cast<float>(size) * scale);
}

// Top-left corner that centres a window of w x h on a screen of sw x sh.
struct Origin {
    int left;
    int top;
};
inline Origin CentredOrigin(int sw, int sh, int w, int h) { return {(sw - w) / 2, (sh - h) / 2}; }

}  // namespace korva::console::shell
