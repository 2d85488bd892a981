// Byte counts as the shell's StrFormatByteSizeA / StrFormatByteSize64A show
// them. A pure function, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korva::platform {

// Below 1024: "<n> bytes". Otherwise three significant digits in the unit
// (KB, MB, GB, TB, PB, EB of 1024) that keeps the number below 1000, cut
// rather than rounded, as Windows does: "1.00 KB", "1.50 KB", "9.99 KB",
// "10.0 KB", "100 KB", "999 KB"; from 1000 units up to 1024 the next unit
// shows "0.97 MB" .. "0.99 MB". The decimal mark is '.', as in the
// Chinese and English locales.
std::string FormatByteSize(std::uint64_t bytes);

}  // namespace korva::platform
