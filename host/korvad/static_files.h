// Pieces of the static file service that need no socket: HTTP dates, the
// directory listing page, URL and HTML escaping, byte ranges. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::korvad {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(time_t t);
// Parses the IMF-fixdate form above; nothing for anything else.
std::optional<time_t> ParseHttpDate(std::string_view text);

std::string HtmlEscape(std::string_view text);
// Percent-encodes one path segment (a file name) for use in a relative link.
// ':' is encoded too: a name such as "javascript:alert(1)" would otherwise be
// read as a URL with a scheme of its own.
std::string EncodeSegment(std::string_view name);

struct ListingEntry {
    std::string name;
    bool directory = false;
    unsigned long long size = 0;
    time_t modified = 0;
};

// Reads a directory's entries ("." and ".." left out), directories first,
// then by name. Nothing when the directory cannot be read.
std::optional<std::vector<ListingEntry>> ReadListing(const std::string& dir);

// The listing page (UTF-8 HTML) of `url_path` (as requested, ending in '/').
std::string ListingPage(std::string_view url_path, const std::vector<ListingEntry>& entries,
                        std::string_view software);

// Bytes first..last of a file, both counted, as Content-Range writes them.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

// At most this many parts in one answer, counted after overlapping and
// adjacent ranges are merged; a request for more gets the whole file.
constexpr std::size_t kMaxRanges = 16;

struct RangePlan {
    enum Kind { kWhole, kPartial, kUnsatisfiable };
    Kind kind = kWhole;
    std::vector<ByteRange> ranges;  // kPartial: merged, in the order first asked for
};

// What a Range field asks of a file of `size` bytes. kWhole (the field
// ignored) for a unit other than bytes, a range set that does not parse or
// holds a range that ends before it starts, more than kMaxRanges parts, or an
// empty file asked for from its start or end (as nginx); kUnsatisfiable when
// no range starts inside the file; else the ranges, clipped to the file, overlapping
// and adjacent ones merged into one (so an answer is never longer than the
// file plus its part heads). Blanks around numbers and dashes are taken.
RangePlan PlanRanges(std::string_view range, uint64_t size);

// Whether an If-Range value lets the Range field count, for a file last
// modified at `modified` when it is `now`: only a date equal to its
// Last-Modified, and not one of the current second, in which another change
// could hide behind the same date. An entity tag never matches: static files
// carry none.
bool IfRangeHolds(std::string_view if_range, time_t modified, time_t now);

// "bytes 0-9/100"
std::string ContentRange(const ByteRange& range, uint64_t size);

// A piece of a body made from a file: `head`, then `length` bytes of the
// file from `offset`.
struct FilePiece {
    std::string head;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The body of a 206 answer: the one range's bytes, or for several a
// multipart/byteranges body laid out as nginx does (each part with `type`
// and its Content-Range, then the closing delimiter).
std::vector<FilePiece> RangePieces(const std::vector<ByteRange>& ranges, uint64_t size, std::string_view type,
                                   std::string_view boundary);
uint64_t PiecesLength(const std::vector<FilePiece>& pieces);

}  // namespace korva::korvad
