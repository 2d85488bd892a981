#include "platform/bytesize.h"

#include <cstdio>

namespace korva::platform {

std::string FormatByteSize(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";

    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // The smallest unit in which the number is below 1000 (not 1024).
    int unit = 0;
    unsigned __int128 scale = 1024;
    while (unit < 5 && bytes >= scale * 1000) {
        scale *= 1024;
        ++unit;
    }
    // Whole arithmetic: the cut digits are exact, no floating-point drift.
    const unsigned __int128 hundredths = static_cast<unsigned __int128>(bytes) * 100 / scale;
    char buf[32];
    const auto whole = static_cast<unsigned long long>(hundredths / 100);
    const auto frac = static_cast<unsigned>(hundredths % 100);
    if (whole < 10) {
        std::snprintf(buf, sizeof buf, "%llu.%02u %s", whole, frac, kUnits[unit]);
    } else if (whole < 100) {
        std::snprintf(buf, sizeof buf, "%llu.%u %s", whole, frac / 10, kUnits[unit]);
    } else {
        std::snprintf(buf, sizeof buf, "%llu %s", whole, kUnits[unit]);
    }
    return buf;
}

}  // namespace korva::platform
