#include "host/korvad/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "host/korvad/config.h"
#include "platform/strings.h"

namespace korva::korvad {
namespace {

using platform::AsciiLower;
using platform::EqualsNoCase;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls `each` with every trimmed, non-empty member of a comma list.
template <typename F>
void ForEachMember(std::string_view list, F each) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view member = Trim(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (!member.empty()) each(member);
    }
}

// A qvalue in thousandths: "0" ["." 0-3 digits] or "1" ["." 0-3 zeros].
// Anything else counts as 0, so that a garbled weight never turns
// compression on.
int ParseQ(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
    const bool one = text[0] == '1';
    text.remove_prefix(1);
    int value = one ? 1000 : 0;
    if (text.empty()) return value;
    if (text[0] != '.' || text.size() > 4) return 0;
    int scale = 100;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9' || (one && c != '0')) return 0;
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value;
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

bool StartsWithNoCase(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && EqualsNoCase(s.substr(0, head.size()), head);
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
    int gzip_q = -1, any_q = -1;  // -1: not named
    ForEachMember(accept_encoding, [&](std::string_view member) {
        const std::size_t semi = member.find(';');
        const std::string_view coding = Trim(member.substr(0, semi));
        int q = 1000;
        if (semi != std::string_view::npos) {
            std::string_view params = member.substr(semi + 1);
            while (!params.empty()) {
                const std::size_t next = params.find(';');
                const std::string_view param = Trim(params.substr(0, next));
                params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
                const std::size_t eq = param.find('=');
                if (eq != std::string_view::npos && EqualsNoCase(Trim(param.substr(0, eq)), "q"))
                    q = ParseQ(Trim(param.substr(eq + 1)));
            }
        }
        // The first mention of a coding is the one that counts.
        if ((EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip")) && gzip_q < 0) gzip_q = q;
        if (coding == "*" && any_q < 0) any_q = q;
    });
    return gzip_q >= 0 ? gzip_q > 0 : any_q > 0;
}

bool IsCompressibleType(std::string_view content_type) {
    const std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
    if (StartsWithNoCase(type, "text/")) return !EqualsNoCase(type, "text/event-stream");
    for (std::string_view known : {"application/javascript", "application/x-javascript", "application/json",
                                   "application/xml"})
        if (EqualsNoCase(type, known)) return true;
    // application/ld+json, application/rss+xml, image/svg+xml ...
    const std::size_t slash = type.find('/');
    return slash != std::string_view::npos && slash > 0 &&
           (EndsWithNoCase(type, "+json") || EndsWithNoCase(type, "+xml"));
}

GzipChoice ChooseGzip(const AnswerFacts& a, bool client_accepts) {
    // As nginx: an answer without a body is left alone, head and all.
    if (a.head_method || a.status < 200 || a.status == 204 || a.status == 304) return GzipChoice::kAsIs;
    // Byte ranges count in the representation as it is; an encoded body or
    // one that must not be transformed is passed on untouched.
    if (a.status == 206 || a.content_range || a.content_encoding || a.no_transform) return GzipChoice::kAsIs;
    if (!IsCompressibleType(a.content_type)) return GzipChoice::kAsIs;
    if (a.length && *a.length < kGzipMinLength) return GzipChoice::kAsIs;
    return client_accepts ? GzipChoice::kGzip : GzipChoice::kVaryOnly;
}

bool HasNoTransform(std::string_view cache_control) {
    bool found = false;
    ForEachMember(cache_control, [&](std::string_view directive) {
        if (EqualsNoCase(Trim(directive.substr(0, directive.find('='))), "no-transform")) found = true;
    });
    return found;
}

bool VaryCoversAcceptEncoding(std::string_view vary) {
    bool found = false;
    ForEachMember(vary, [&](std::string_view name) {
        if (name == "*" || EqualsNoCase(name, "Accept-Encoding")) found = true;
    });
    return found;
}

GzipEncoder::GzipEncoder(std::optional<uint64_t> length_hint) {
    // As nginx: a body known to be small needs no window larger than itself,
    // and deflate's memory is 2^(window bits + 2) + 2^(memLevel + 9) bytes.
    int window_bits = kWindowBits, mem_level = kMemLevel;
    if (length_hint) {
        while (window_bits > 9 && *length_hint < (uint64_t{1} << (window_bits - 1)) - 262) {
            --window_bits;
            --mem_level;
        }
        mem_level = std::max(mem_level, 1);
    }
    stream_ = new z_stream{};
    stream_->zalloc = &GzipEncoder::Allocate;
    stream_->zfree = &GzipEncoder::Free;
    stream_->opaque = this;
    // 16 + window bits: a gzip header and trailer around the deflate data.
    if (deflateInit2(stream_, kLevel, Z_DEFLATED, 16 + window_bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream_;
        stream_ = nullptr;
    }
}

GzipEncoder::~GzipEncoder() { Release(); }

// Deflate allocates its buffers once, when the stream is set up, and frees
// them all at its end: a running sum tells what the stream holds.
void* GzipEncoder::Allocate(void* self, unsigned items, unsigned size) {
    const std::size_t bytes = static_cast<std::size_t>(items) * size;
    void* block = std::malloc(bytes);
    if (block) static_cast<GzipEncoder*>(self)->memory_ += bytes;
    return block;
}

void GzipEncoder::Free(void*, void* block) { std::free(block); }

void GzipEncoder::Release() {
    if (!stream_) return;
    deflateEnd(stream_);
    delete stream_;
    stream_ = nullptr;
    memory_ = 0;
}

bool GzipEncoder::Run(int flush, std::string* out) {
    unsigned char buffer[16384];
    for (;;) {
        stream_->next_out = buffer;
        stream_->avail_out = sizeof buffer;
        const int rc = deflate(stream_, flush);
        if (rc == Z_STREAM_ERROR) {
            failed_ = true;
            return false;
        }
        out->append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream_->avail_out);
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return true;
        } else if (stream_->avail_out != 0) {
            return true;  // all input taken, nothing more ready
        }
    }
}

bool GzipEncoder::Write(const void* data, std::size_t length, std::string* out) {
    if (!ok()) return false;
    auto* next = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // avail_in is 32 bits wide.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        stream_->next_in = const_cast<unsigned char*>(next);
        stream_->avail_in = piece;
        if (!Run(Z_NO_FLUSH, out)) return false;
        next += piece;
        length -= piece;
    }
    return true;
}

bool GzipEncoder::Finish(std::string* out) {
    if (!ok()) return false;
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    const bool done = Run(Z_FINISH, out);
    Release();
    return done;
}

bool CrossSiteReferer(std::string_view referer, std::string_view host_header) {
    const std::size_t scheme = referer.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view authority = referer.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto name = [](std::string_view host) {
        host = HostName(host);
        if (!host.empty() && host.back() == '.') host.remove_suffix(1);
        return host;
    };
    return !platform::EqualsNoCase(name(authority), name(host_header));
}

}  // namespace korva::korvad
