// Strict HTTP/1.1 request framing checks on the raw header block, before the
// parser sees it: the ways a front door and a back end (or two parsers) can be
// made to disagree on where a request ends. Pure functions; any thread.
#pragma once

#include <string_view>

namespace korva::korvad {

// The raw header block: request line and fields, up to and including the
// blank line. Returns 0 when it is acceptable, else the status to answer
// with before closing the connection: 400 for a Transfer-Encoding whose last
// coding is not chunked, one together with Content-Length, one in an HTTP/1.0
// request, a repeated or malformed Content-Length, a repeated Host, an
// obs-folded line, whitespace before a colon, a field without a colon; 501 for
// a transfer coding other than chunked before the final chunked.
int CheckRequestFraming(std::string_view raw_header);

// Whether the start of a header block holds a line ended by LF alone. Such a
// request is refused at once rather than awaited: a front end that took the
// LF for a line end and one that did not would read different fields (nginx
// takes it, Apache's strict mode refuses it; refusing is the safer).
bool HasBareLineFeed(std::string_view header_start);

}  // namespace korva::korvad
