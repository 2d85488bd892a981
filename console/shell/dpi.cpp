/*
 * Converts a screen's logical DPI into a scale against 96 DPI, with 1.0 near zero.
 */
#include "console/shell/dpi.h"

#include <cmath>

namespace korva::console::shell {

float DpiScaleFor(double logicalDpi) {
    const float scale = static_cast<float>(logicalDpi) / 96.0f;
    return std::fabs(scale) > 0.0000001f ? scale : 1.0f;
}

}  // namespace korva::console::shell
