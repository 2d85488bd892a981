// Pieces of the static file service that need no socket: HTTP dates, the
// directory listing page, URL and HTML escaping. Pure functions.
#pragma once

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

}  // namespace korva::korvad
