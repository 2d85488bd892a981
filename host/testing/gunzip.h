// The text of a whole gzip stream, for tests of what korvad compresses;
// "<not gzip>" for anything else (a stream cut short, bytes after it, no
// gzip at all). Header-only: the unit and end-to-end suites link zlib anyway.
#pragma once

#include <zlib.h>

#include <string>

namespace korva::testing {

inline std::string Gunzip(const std::string& gz) {
    z_stream s{};
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return "<not gzip>";
    std::string out;
    char buffer[16384];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole ? out : "<not gzip>";
}

}  // namespace korva::testing
