// gzip for answers on their way out: whether an answer is compressed (from
// the client's Accept-Encoding and the answer's own head), and the streaming
// encoder that does it. Pure functions; an encoder belongs to one response
// and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct z_stream_s;

namespace korva::korvad {

// Bodies shorter than this stay as they are: the gzip header and trailer and
// a deflate block's overhead eat most of what compressing them would save.
constexpr uint64_t kGzipMinLength = 1024;

// Whether an Accept-Encoding value (several fields joined with ',') lets us
// send gzip: "gzip" or "x-gzip" with a non-zero q, or "*" with a non-zero q
// when gzip is not named. "gzip;q=0" refuses whatever "*" says; a missing or
// empty field, or "identity" alone, asks for the body as it is.
bool AcceptsGzip(std::string_view accept_encoding);

// Whether a request came from another site's page: its Referer names a host
// other than the one asked for. Over TLS such requests are answered
// uncompressed, so that a page the attacker's site makes a browser fetch
// again and again cannot leak its secrets through the compressed length
// (BREACH); a missing or unreadable Referer counts as the same site.
bool CrossSiteReferer(std::string_view referer, std::string_view host_header);

// Text, JavaScript, JSON, XML and SVG: the types that shrink. Parameters
// (charset) and case are ignored. text/event-stream is left out: its events
// must reach the client as they are written, not when a deflate block fills.
bool IsCompressibleType(std::string_view content_type);

// What an answer's head says, as far as compressing it goes.
struct AnswerFacts {
    int status = 200;
    bool head_method = false;
    std::string_view content_type;
    std::optional<uint64_t> length;  // the Content-Length, when declared
    bool content_encoding = false;   // the module encoded the body itself
    bool content_range = false;      // a part of a representation
    bool no_transform = false;       // Cache-Control: no-transform
};

enum class GzipChoice {
    kAsIs,      // not something we compress for anybody: no Vary either
    kVaryOnly,  // compressed for other clients, not this one: send as is, with Vary
    kGzip,      // compress, with Content-Encoding and Vary
};

// `client_accepts`: AcceptsGzip of the request (and no Range asked for).
GzipChoice ChooseGzip(const AnswerFacts& answer, bool client_accepts);

// Whether a Cache-Control value holds the no-transform directive.
bool HasNoTransform(std::string_view cache_control);
// Whether a Vary value already covers Accept-Encoding (by name or "*").
bool VaryCoversAcceptEncoding(std::string_view vary);

// A gzip stream (RFC 1952) written a piece at a time. Each call appends what
// deflate has ready to `out`, which may be nothing until enough input came:
// the output is sized by deflate's blocks, not by the caller's writes.
class GzipEncoder {
public:
    // `length_hint`: the body's length when known, so that a small body gets
    // a smaller window and hash table (and costs less memory).
    explicit GzipEncoder(std::optional<uint64_t> length_hint = std::nullopt);
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    // False when the stream could not be set up or deflate failed; nothing
    // more should be sent then.
    bool ok() const { return stream_ != nullptr && !failed_; }
    bool Write(const void* data, std::size_t length, std::string* out);
    // Ends the stream: the last block and the trailer go to `out`; the
    // stream's memory is freed at once.
    bool Finish(std::string* out);

    // Bytes deflate holds for this stream now (none once it ended).
    std::size_t memory() const { return memory_; }

    // The level and sizes used, for the record: zlib's level 1..9, window
    // bits 9..15, memLevel 1..9.
    static constexpr int kLevel = 1;
    static constexpr int kWindowBits = 14;
    static constexpr int kMemLevel = 7;

private:
    bool Run(int flush, std::string* out);
    void Release();
    static void* Allocate(void* self, unsigned items, unsigned size);
    static void Free(void* self, void* block);

    z_stream_s* stream_ = nullptr;
    bool failed_ = false;
    std::size_t memory_ = 0;
};

}  // namespace korva::korvad
