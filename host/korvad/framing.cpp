/*
 * Walks the raw header block one line at a time, strips a trailing CR from each line, counts Host
 * and Content-Length fields, and folds every Transfer-Encoding field into one ordered list of
 * codings. It picks a status only after the blank line, so the order of fields matters only for
 * the codings. HasBareLineFeed is a separate scan for an LF not preceded by CR. No state is
 * shared.
 */
#include "host/korvad/framing.h"

#include "platform/strings.h"

namespace korva::korvad {
namespace {

using platform::EqualsNoCase;

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

int CheckRequestFraming(std::string_view raw) {
    std::size_t eol = raw.find('\n');
    if (eol == std::string_view::npos) return 400;
    std::string_view request_line = raw.substr(0, eol);
    if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
    // HTTP/1.0 is recognised only by the request line's suffix; the line is not parsed further.
    const bool http10 = request_line.ends_with("HTTP/1.0");
    raw.remove_prefix(eol + 1);

    int hosts = 0, lengths = 0;
    bool has_te = false, chunked_last = false, other_coding = false, chunked_twice = false;
    int chunked_seen = 0;
    while (!raw.empty()) {
        eol = raw.find('\n');
        std::string_view line = raw.substr(0, eol);
        // A final line with no LF is consumed whole, so the loop ends even without a blank line.
        raw.remove_prefix(eol == std::string_view::npos ? raw.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Anything after the blank line, such as a body, is never examined.
        if (line.empty()) break;  // the end of the header
        if (line.front() == ' ' || line.front() == '\t') return 400;  // obs-fold
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return 400;
        std::string_view name = line.substr(0, colon);
        // Whitespace before the colon, as in "X-A : 1", is refused rather than trimmed.
        if (name.back() == ' ' || name.back() == '\t') return 400;
        std::string_view value = TrimOws(line.substr(colon + 1));
        if (EqualsNoCase(name, "Host")) {
            ++hosts;
        } else if (EqualsNoCase(name, "Content-Length")) {
            ++lengths;
            if (value.empty()) return 400;
            for (char c : value)
                if (c < '0' || c > '9') return 400;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            has_te = true;
            // Several fields form one list, in order.
            while (!value.empty()) {
                std::size_t comma = value.find(',');
                std::string_view coding = TrimOws(value.substr(0, comma));
                value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
                // Empty list items are skipped, so ",chunked" counts as plain chunked.
                if (coding.empty()) continue;
                if (EqualsNoCase(coding, "chunked")) {
                    if (++chunked_seen > 1) chunked_twice = true;
                    chunked_last = true;
                } else {
                    // Any coding after chunked sets chunked_twice as well, so "chunked, gzip" gets
                    // 400, not 501.
                    if (chunked_seen > 0) chunked_twice = true;  // something after chunked
                    other_coding = true;
                    chunked_last = false;
                }
            }
        }
    }
    if (hosts > 1 || lengths > 1) return 400;
    if (has_te) {
        if (http10 || lengths > 0 || !chunked_last || chunked_twice) return 400;
        // Reached only when chunked is last and appears once, e.g. "gzip, chunked" gives 501.
        if (other_coding) return 501;
    }
    return 0;
}

bool HasBareLineFeed(std::string_view data) {
    for (std::size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1))
        if (at == 0 || data[at - 1] != '\r') return true;
    return false;
}

}  // namespace korva::korvad
