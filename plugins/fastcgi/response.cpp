#include "plugins/fastcgi/response.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/fastcgi/records.h"

namespace korva::fcgi {

namespace {

constexpr std::size_t kHeaderLimit = kMaxHeaderBlock;
constexpr std::size_t kStatusLimit = 259;

bool Skip(ByteSource& source, std::size_t n) {
    char scratch[256];
    while (n > 0) {
        std::size_t k = std::min(n, sizeof scratch);
        if (!source.Read(scratch, k)) return false;
        n -= k;
    }
    return true;
}

// Position of a header line named `tail` whose first letter may be either
// case ("tatus:" finds "Status:" and "status:"), or npos. Only whole lines
// count, so "X-Status:" or "Content-Location:" do not set the status.
std::size_t FindLine(std::string_view text, char upper, std::string_view tail) {
    const char lower = static_cast<char>(upper - 'A' + 'a');
    for (std::size_t start = 0; start < text.size();) {
        if ((text[start] == upper || text[start] == lower) &&
            text.substr(start + 1, tail.size()) == tail)
            return start;
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return std::string_view::npos;
}

std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

}  // namespace

ReadOutcome ReadResponse(ByteSource& source, RecordSink& sink, char* buffer) {
    for (;;) {
        unsigned char raw[kHeaderSize];
        if (!source.Read(raw, sizeof raw)) return ReadOutcome::kReadFailure;
        const RecordHeader h = DecodeHeader(raw);
        switch (h.type) {
            case kStdout: {
                std::size_t left = h.content_length;
                while (left > 0) {
                    std::size_t n = std::min(left, kStdinPart);
                    if (!source.Read(buffer, n)) return ReadOutcome::kReadFailure;
                    sink.Stdout(std::string_view(buffer, n), h.content_length);
                    left -= n;
                }
                if (!Skip(source, h.padding_length)) return ReadOutcome::kReadFailure;
                break;
            }
            case kStderr: {
                std::string text(h.content_length + h.padding_length, '\0');
                if (!text.empty() && !source.Read(text.data(), text.size()))
                    return ReadOutcome::kReadFailure;
                text.resize(h.content_length);
                sink.Stderr(text);
                break;
            }
            case kEndRequest:
                if (!Skip(source, h.content_length + h.padding_length))
                    return ReadOutcome::kReadFailure;
                return ReadOutcome::kEnded;
            default:
                return ReadOutcome::kUnknownType;
        }
    }
}

std::string HeaderBlockFor(std::string_view collected) {
    std::string_view status;
    std::string_view lines = collected;
    if (collected.substr(0, 5) == "HTTP/") {
        // A status line: "HTTP/1.1 201 Created"; the version is dropped.
        std::string_view rest = collected.substr(5);
        std::size_t space = rest.find_first_of(" \t\r\n");
        status = SkipBlanks(space == std::string_view::npos ? std::string_view{}
                                                            : rest.substr(space));
        std::size_t lf = collected.find('\n');
        lines = lf == std::string_view::npos ? std::string_view{} : collected.substr(lf + 1);
    } else if (std::size_t p = FindLine(collected, 'S', "tatus:"); p != std::string_view::npos) {
        status = SkipBlanks(collected.substr(p + 7));
    }
    // A redirect without a status of its own; an explicit one (201 with the
    // new resource, 301, 303, 307, 308) keeps its meaning.
    if (status.empty() && FindLine(collected, 'L', "ocation:") != std::string_view::npos)
        status = "302 Found";

    status = status.substr(0, status.find('\n'));
    if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
    status = status.substr(0, kStatusLimit);
    if (status.empty()) status = "200 OK";

    std::string block;
    block.reserve(10 + status.size() + lines.size());
    block += "Status: ";
    block += status;
    block += "\r\n";
    block += lines;
    return block;
}

void ResponseTranslator::Stdout(std::string_view part, std::size_t) {
    if (headers_done_) {
        if (!part.empty()) output_->WriteBody(part);
        return;
    }
    if (header_too_large_) return;
    // The blank line may straddle two records: search from just before the
    // new bytes.
    const std::size_t from = collected_.size() >= 3 ? collected_.size() - 3 : 0;
    collected_.append(part);
    const std::string_view text(collected_);
    std::size_t sep = text.find("\r\n\r\n", from);
    std::size_t sep_len = 4;
    if (sep == std::string_view::npos) {
        sep = text.find("\n\n", from);
        sep_len = 2;
    }
    if (sep == std::string_view::npos || sep + sep_len > kHeaderLimit) {
        // Still a header block in the making, until it is too long to be one.
        if (sep != std::string_view::npos || collected_.size() > kHeaderLimit) {
            header_too_large_ = true;
            collected_.clear();
            collected_.shrink_to_fit();
        }
        return;
    }
    headers_done_ = true;
    const std::size_t head_len = sep + sep_len;
    if (text.substr(0, sep).find(':') == std::string_view::npos) {
        // No header line before the blank line: this is body, not headers.
        output_->WriteBody(text);
    } else {
        output_->SendHeaders(HeaderBlockFor(text.substr(0, head_len)));
        if (text.size() > head_len) output_->WriteBody(text.substr(head_len));
    }
    collected_.clear();
}

}  // namespace korva::fcgi
