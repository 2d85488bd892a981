/*
 * Builds the socket-free parts of static file serving: HTTP date text both ways, the HTML index
 * page of a directory, and the plan and body layout of a byte-range answer. ReadListing gathers
 * entries with stat, and ListingPage renders them, passing every name through EncodeSegment for
 * the link and HtmlEscape for both link and text. PlanRanges parses a Range field against a file
 * size into whole, partial or unsatisfiable. IfRangeHolds decides whether that field counts at
 * all. RangePieces then lays the chosen ranges out as pieces of header text and file spans, and
 * PiecesLength totals them.
 */
#include "host/korvad/static_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace korva::korvad {
namespace {

// Indexed by weekday::c_encoding(), which counts 0 as Sunday.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month number minus one; ParseHttpDate scans the same table to turn a name back into
// tm_mon.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string SizeText(unsigned long long size) {
    char text[32];
    if (size < 1024) {
        std::snprintf(text, sizeof text, "%llu B", size);
    } else if (size < 1024ull * 1024) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(size) / 1024);
    } else if (size < 1024ull * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(size) / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(size) / (1024 * 1024 * 1024));
    }
    return text;
}

}  // namespace

std::string HttpDate(time_t t) {
    // Calendar arithmetic, not gmtime_r and snprintf: every static answer
    // carries one, and gmtime_r takes the time-zone lock that all threads share.
    using namespace std::chrono;
    // floor<days> rounds toward negative infinity, so -86400 falls on 1969-12-31 with a clock of
    // 00:00:00 rather than a negative time of day.
    const sys_seconds when{seconds{t}};
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{when - day};
    const int year = static_cast<int>(date.year());
    // Four digits is all the fixed layout holds; any year outside 0..9999 is written as the epoch
    // date.
    if (year < 0 || year > 9999) return "Thu, 01 Jan 1970 00:00:00 GMT";
    // Exactly the 29 characters of the format, with no terminator; the string below is built with
    // an explicit length.
    char text[29];
    // Writes the last two decimal digits of v at text[at] and text[at+1]; the year is split into
    // its two halves with it.
    auto two = [&](int at, unsigned v) {
        text[at] = static_cast<char>('0' + v / 10 % 10);
        text[at + 1] = static_cast<char>('0' + v % 10);
    };
    // Layout by offset: 0 weekday, 3 ", ", 5 day, 8 month, 12 year, 17 hours, 20 minutes, 23
    // seconds, 25 " GMT"; for 784111777 this gives "Sun, 06 Nov 1994 08:49:37 GMT".
    std::memcpy(text, kDays[weekday{day}.c_encoding()], 3);
    std::memcpy(text + 3, ", ", 2);
    two(5, static_cast<unsigned>(date.day()));
    text[7] = ' ';
    std::memcpy(text + 8, kMonths[static_cast<unsigned>(date.month()) - 1], 3);
    text[11] = ' ';
    two(12, static_cast<unsigned>(year / 100));
    two(14, static_cast<unsigned>(year % 100));
    text[16] = ' ';
    two(17, static_cast<unsigned>(clock.hours().count()));
    text[19] = ':';
    two(20, static_cast<unsigned>(clock.minutes().count()));
    text[22] = ':';
    two(23, static_cast<unsigned>(clock.seconds().count()));
    std::memcpy(text + 25, " GMT", 4);
    return std::string(text, sizeof text);
}

std::optional<time_t> ParseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    // Returns -1 on any non-digit, so each later range check also catches a malformed field, as in
    // "0x" for the day.
    auto number = [&](std::size_t pos, std::size_t len) -> int {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    tm g{};
    g.tm_mday = number(5, 2);
    // tm_year counts from 1900; the check below rejects years before 1970.
    g.tm_year = number(12, 4) - 1900;
    g.tm_hour = number(17, 2);
    g.tm_min = number(20, 2);
    g.tm_sec = number(23, 2);
    g.tm_mon = -1;
    for (int m = 0; m < 12; ++m)
        if (text.substr(8, 3) == kMonths[m]) g.tm_mon = m;
    if (g.tm_mday < 1 || g.tm_year < 70 || g.tm_hour < 0 || g.tm_min < 0 || g.tm_sec < 0 ||
        g.tm_mon < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':')
        return std::nullopt;
    // timegm reads the fields as UTC, so the result is independent of the process time zone.
    return timegm(&g);
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    // Only a lower bound: each escaped character adds up to five more bytes.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Letters, digits and the listed marks pass through; every other byte becomes %XX in upper-case
// hex, e.g. ' ' becomes %20, ':' %3A and '/' %2F.
std::string EncodeSegment(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("-._~!$&'()*+,;=@", c) != nullptr) {
            if (c != '\0') {
                out += static_cast<char>(c);
                continue;
            }
        }
        out += '%';
        // c is unsigned char, so both nibbles index 0..15 of kHex.
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::optional<std::vector<ListingEntry>> ReadListing(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<ListingEntry> entries;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st{};
        // stat follows symbolic links, so a link to a directory is listed as a directory with the
        // target's size and time, and any entry whose stat fails is left out.
        if (stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;  // dangling link
        ListingEntry entry;
        entry.name = e->d_name;
        entry.directory = S_ISDIR(st.st_mode);
        entry.size = static_cast<unsigned long long>(st.st_size);
        entry.modified = st.st_mtime;
        entries.push_back(std::move(entry));
    }
    closedir(d);
    // Directories sort before files; within each group names compare byte by byte as std::string
    // does.
    std::sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
        if (a.directory != b.directory) return a.directory;
        return a.name < b.name;
    });
    return entries;
}

std::string ListingPage(std::string_view url_path, const std::vector<ListingEntry>& entries,
                        std::string_view software) {
    // The path is escaped once and used twice, in the title and in the heading.
    std::string title = "Index of " + HtmlEscape(url_path);
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
        "</title>\n<style>body{font-family:sans-serif;margin:2em}td{padding:2px 1.5em 2px 0}"
        "th{text-align:left}</style></head>\n<body>\n<h1>" + title +
        "</h1>\n<table>\n<tr><th>Name</th><th>Last modified</th><th>Size</th></tr>\n";
    // Every path other than the root gets a parent link.
    if (url_path != "/") page += "<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
    for (const ListingEntry& e : entries) {
        // EncodeSegment keeps '&' and '\'', so the link is HTML-escaped afterwards as well; "a&b"
        // becomes href="a&amp;b".
        std::string link = HtmlEscape(EncodeSegment(e.name)) + (e.directory ? "/" : "");
        std::string shown = HtmlEscape(e.name) + (e.directory ? "/" : "");
        // The modification time uses the HTTP date form, and a directory shows "-" instead of a
        // size.
        page += "<tr><td><a href=\"" + link + "\">" + shown + "</a></td><td>" + HttpDate(e.modified) +
                "</td><td>" + (e.directory ? std::string("-") : SizeText(e.size)) + "</td></tr>\n";
    }
    page += "</table>\n<hr>\n<address>" + HtmlEscape(software) + "</address>\n</body></html>\n";
    return page;
}

RangePlan PlanRanges(std::string_view field, uint64_t size) {
    // Default plan, returned whenever the field is to be ignored and the whole file sent.
    const RangePlan whole;
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    // The unit's case does not matter.
    static constexpr std::string_view kUnit = "bytes";
    // Needs at least one byte after '=' is possible to reach; "bytes" alone or "bytes 0-5" fails
    // here.
    if (field.size() <= kUnit.size() || field[kUnit.size()] != '=') return whole;
    for (std::size_t i = 0; i < kUnit.size(); ++i)
        if ((field[i] | 0x20) != kUnit[i]) return whole;
    const std::string_view set = field.substr(kUnit.size() + 1);
    std::size_t at = 0;
    const auto blanks = [&] {
        while (at < set.size() && (set[at] == ' ' || set[at] == '\t')) ++at;
    };
    // Digits, at least one; a number past 64 bits stays at the largest, which
    // starts past any file or ends at its end, as the huge number would.
    const auto number = [&](uint64_t* value) {
        const std::size_t from = at;
        *value = 0;
        for (; at < set.size() && set[at] >= '0' && set[at] <= '9'; ++at) {
            const uint64_t digit = static_cast<uint64_t>(set[at] - '0');
            *value = *value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : *value * 10 + digit;
        }
        return at > from;
    };
    // Keeps each accepted range with its position among those accepted, so the answer can follow
    // the asked order after sorting for the merge.
    struct Asked {
        ByteRange range;
        std::size_t order;
    };
    std::vector<Asked> asked;
    // any records that at least one syntactically valid range was read; empty_file_asked marks a
    // zero-size file asked for from its start or end.
    bool any = false, empty_file_asked = false;
    for (;;) {
        blanks();
        if (at == set.size()) break;
        if (set[at] == ',') {  // empty list elements are allowed
            ++at;
            continue;
        }
        // last stays UINT64_MAX for "N-", meaning up to the end of the file; for a suffix it holds
        // the suffix length instead.
        uint64_t first = 0, last = UINT64_MAX;
        const bool suffix = set[at] == '-';
        if (suffix) {
            ++at;
            blanks();
            // "-" with no digits, or "--5", makes the whole field invalid.
            if (!number(&last)) return whole;
        } else {
            if (!number(&first)) return whole;
            blanks();
            if (at == set.size() || set[at] != '-') return whole;
            ++at;
            blanks();
            // Digits after the dash are optional; "5-" leaves last at UINT64_MAX.
            if (at < set.size() && set[at] >= '0' && set[at] <= '9') {
                number(&last);
                if (last < first) return whole;
            }
        }
        blanks();
        // Anything but a comma after a range, as in "0-1 2-3" or "1-2-3", ignores the field.
        if (at < set.size() && set[at] != ',') return whole;
        any = true;
        if (size == 0) {
            // Nothing to cut a part from: a range from the start (or from
            // the end) gets all of it, as nginx answers.
            if (suffix || first == 0) empty_file_asked = true;
        } else if (suffix) {
            // The last `last` bytes; none is no range at all.
            if (last > 0) asked.push_back({{size - std::min(last, size), size - 1}, asked.size()});
        } else if (first < size) {
            // Clipped to the file: with size 100, "90-500" becomes {90, 99}; a first at or past
            // the size adds nothing.
            asked.push_back({{first, std::min(last, size - 1)}, asked.size()});
        }
    }
    // Reached for "bytes=" or "bytes=,", which hold no range at all.
    if (!any) return whole;
    // Every range fell outside the file: "100-" on 100 bytes is unsatisfiable, while "0-" on 0
    // bytes sends the whole empty file.
    if (asked.empty()) return empty_file_asked ? whole : RangePlan{RangePlan::kUnsatisfiable, {}};
    // Overlapping and adjacent ranges become one, placed where the first of
    // them was asked for: many ranges over the same bytes cannot make an
    // answer larger than the file.
    std::sort(asked.begin(), asked.end(),
              [](const Asked& a, const Asked& b) { return a.range.first < b.range.first; });
    std::vector<Asked> merged;
    for (const Asked& a : asked) {
        // Merges when a range starts at or before the byte after the last one; last is at most
        // size-1, so last+1 cannot overflow. Example: {0,9} and {10,19} join to {0,19}.
        if (!merged.empty() && a.range.first <= merged.back().range.last + 1) {
            merged.back().range.last = std::max(merged.back().range.last, a.range.last);
            // The merged range takes the earliest asked position: "50-60,0-9,10-19,55-70" gives
            // {50,70} first and then {0,19}.
            merged.back().order = std::min(merged.back().order, a.order);
        } else {
            merged.push_back(a);
        }
    }
    // Counted after merging, so many copies of one range cost one part.
    if (merged.size() > kMaxRanges) return whole;
    std::sort(merged.begin(), merged.end(), [](const Asked& a, const Asked& b) { return a.order < b.order; });
    RangePlan plan{RangePlan::kPartial, {}};
    for (const Asked& m : merged) plan.ranges.push_back(m.range);
    return plan;
}

// Blanks on both sides are trimmed before parsing.
bool IfRangeHolds(std::string_view if_range, time_t modified, time_t now) {
    while (!if_range.empty() && (if_range.front() == ' ' || if_range.front() == '\t')) if_range.remove_prefix(1);
    while (!if_range.empty() && (if_range.back() == ' ' || if_range.back() == '\t')) if_range.remove_suffix(1);
    const std::optional<time_t> date = ParseHttpDate(if_range);
    // Only an exact date parses; an entity tag such as "\"abc\"" fails ParseHttpDate and so never
    // holds.
    return date && *date == modified && modified < now;
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

std::vector<FilePiece> RangePieces(const std::vector<ByteRange>& ranges, uint64_t size, std::string_view type,
                                   std::string_view boundary) {
    std::vector<FilePiece> pieces;
    // One range needs no multipart wrapping: a single piece with an empty head, e.g. {3,7} gives
    // offset 3 and length 5.
    if (ranges.size() == 1) {
        pieces.push_back({{}, ranges[0].first, ranges[0].last - ranges[0].first + 1});
        return pieces;
    }
    for (const ByteRange& r : ranges) {
        // Each part head opens with CRLF and the delimiter, so the body itself begins with CRLF;
        // the closing piece below has no file bytes.
        std::string head = "\r\n--";
        head += boundary;
        head += "\r\nContent-Type: ";
        head += type;
        head += "\r\nContent-Range: ";
        head += ContentRange(r, size);
        head += "\r\n\r\n";
        pieces.push_back({std::move(head), r.first, r.last - r.first + 1});
    }
    pieces.push_back({"\r\n--" + std::string(boundary) + "--\r\n", 0, 0});
    return pieces;
}

uint64_t PiecesLength(const std::vector<FilePiece>& pieces) {
    uint64_t total = 0;
    // Head bytes plus file bytes of every piece: the exact length of the body they describe.
    for (const FilePiece& p : pieces) total += p.head.size() + p.length;
    return total;
}

}  // namespace korva::korvad
