/*
 * Builds and reads FastCGI records as byte strings: an 8-byte header, begin and abort requests,
 * name-value params packed into records no larger than kMaxParamsRecord, and stdin streams cut
 * into parts and then into records. ParamsEncoder keeps one record open, back-filling its header
 * when the record closes. Every record's content is padded to a multiple of 8 bytes. Streams and
 * params end with an empty record of their type.
 */
#include "plugins/fastcgi/records.h"

#include <algorithm>

namespace korva::fcgi {

// Version 1, then the request id and content length big-endian; byte 7, the reserved byte, stays
// zero from the initial fill.
std::string EncodeHeader(uint8_t type, uint16_t request_id, uint16_t content_length,
                         uint8_t padding_length) {
    std::string h(kHeaderSize, '\0');
    h[0] = 1;
    h[1] = static_cast<char>(type);
    h[2] = static_cast<char>(request_id >> 8);
    h[3] = static_cast<char>(request_id & 0xFF);
    h[4] = static_cast<char>(content_length >> 8);
    h[5] = static_cast<char>(content_length & 0xFF);
    h[6] = static_cast<char>(padding_length);
    return h;
}

// The version is copied as received and is not checked here.
RecordHeader DecodeHeader(const unsigned char (&b)[kHeaderSize]) {
    RecordHeader h;
    h.version = b[0];
    h.type = b[1];
    h.request_id = static_cast<uint16_t>((b[2] << 8) | b[3]);
    h.content_length = static_cast<uint16_t>((b[4] << 8) | b[5]);
    h.padding_length = b[6];
    return h;
}

std::string EncodeBeginRequest(uint16_t request_id) {
    std::string r = EncodeHeader(kBeginRequest, request_id, 8, 0);
    // The role is a big-endian 16-bit value in bytes 0-1, and the flags byte is 0, so the
    // keep-connection flag is clear.
    const char body[8] = {0, static_cast<char>(kResponderRole), 0, 0, 0, 0, 0, 0};
    r.append(body, sizeof body);
    return r;
}

std::string EncodeAbortRequest(uint16_t request_id) {
    return EncodeHeader(kAbortRequest, request_id, 0, 0);
}

namespace {

// The bytes AppendLength takes for `n`.
std::size_t LengthSize(std::size_t n) { return n < 128 ? 1 : 4; }

// For example 300 takes four bytes with the top bit set: 0x8000012C, sent as 80 00 01 2C.
void AppendLength(std::string* out, std::size_t n) {
    if (LengthSize(n) == 1) {
        out->push_back(static_cast<char>(n));
        return;
    }
    uint32_t v = static_cast<uint32_t>(n) | 0x80000000u;
    out->push_back(static_cast<char>(v >> 24));
    out->push_back(static_cast<char>((v >> 16) & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
    out->push_back(static_cast<char>(v & 0xFF));
}

void AppendRecord(std::string* out, uint8_t type, uint16_t request_id, std::string_view content) {
    // Rounds the content up to a multiple of 8: 13 bytes take 3 padding bytes, and 0 or 16 take
    // none.
    std::size_t padding = (8 - content.size() % 8) % 8;
    out->append(EncodeHeader(type, request_id, static_cast<uint16_t>(content.size()),
                             static_cast<uint8_t>(padding)));
    out->append(content);
    out->append(padding, '\0');
}

}  // namespace

void AppendNameValue(std::string* out, std::string_view name, std::string_view value) {
    // Lengths are 31-bit on the wire; longer texts cannot be announced.
    constexpr std::size_t kMaxLength = 0x7FFFFFFF;
    name = name.substr(0, kMaxLength);
    value = value.substr(0, kMaxLength);
    AppendLength(out, name.size());
    AppendLength(out, value.size());
    out->append(name);
    out->append(value);
}

std::size_t WriterBufferSize(std::size_t requested) {
    // Rounds up to a multiple of 8, then clamps: 5 becomes 8 and then 32; 70000 becomes 65536.
    std::size_t size = (requested + 7) / 8 * 8;
    return std::clamp<std::size_t>(size, 32, 65536);
}

std::string EncodeStream(uint8_t type, uint16_t request_id, std::string_view content,
                         std::size_t buffer_size, bool close) {
    // A 65536-byte buffer still has to fit a 16-bit content length.
    const std::size_t per_record = std::min(buffer_size - kHeaderSize, kMaxContent);
    std::string out;
    // Reserves 16 bytes per record for a header and at most 7 padding bytes, plus two records for
    // a partial one and the closing one.
    out.reserve(content.size() + (content.size() / per_record + 2) * 16);
    while (!content.empty()) {
        std::size_t n = std::min(per_record, content.size());
        AppendRecord(&out, type, request_id, content.substr(0, n));
        content.remove_prefix(n);
    }
    if (close) AppendRecord(&out, type, request_id, {});
    return out;
}

ParamsEncoder::ParamsEncoder(uint16_t request_id, std::size_t expected_size) : request_id_(request_id) {
    out_.reserve(expected_size + (expected_size / kMaxParamsRecord + 2) * 16);
}

bool ParamsEncoder::Add(std::string_view name, std::string_view value) {
    const std::size_t pair = LengthSize(name.size()) + LengthSize(value.size()) + name.size() + value.size();
    // A pair that cannot fit even an empty record is refused, not split.
    if (pair > kMaxParamsRecord) return false;
    // Closes the open record first when this pair would push it past kMaxParamsRecord.
    if (record_start_ != std::string::npos && out_.size() - record_start_ - kHeaderSize + pair > kMaxParamsRecord)
        CloseRecord();
    if (record_start_ == std::string::npos) {
        record_start_ = out_.size();
        out_.append(kHeaderSize, '\0');  // filled in when the record closes
    }
    AppendNameValue(&out_, name, value);
    return true;
}

void ParamsEncoder::CloseRecord() {
    // The content is everything appended after the placeholder header.
    const std::size_t length = out_.size() - record_start_ - kHeaderSize;
    const std::size_t padding = (8 - length % 8) % 8;
    const std::string header = EncodeHeader(kParams, request_id_, static_cast<uint16_t>(length),
                                            static_cast<uint8_t>(padding));
    out_.replace(record_start_, kHeaderSize, header);
    out_.append(padding, '\0');
    record_start_ = std::string::npos;
}

std::string ParamsEncoder::Finish() {
    if (record_start_ != std::string::npos) CloseRecord();
    // The empty params record tells the application that the parameters are complete.
    AppendRecord(&out_, kParams, request_id_, {});
    return std::move(out_);
}

std::string EncodeParams(uint16_t request_id, const std::vector<std::string>& environment,
                         std::string* refused) {
    std::size_t estimate = 0;
    // The 8 extra bytes per entry cover the largest pair of length prefixes.
    for (const std::string& entry : environment) estimate += entry.size() + 8;
    ParamsEncoder encoder(request_id, estimate);
    for (const std::string& entry : environment) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        if (!encoder.Add(std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1))) {
            if (refused) *refused = entry.substr(0, eq);
            // On refusal the whole block is dropped and an empty string is returned, with the
            // variable's name in *refused.
            return {};
        }
    }
    return encoder.Finish();
}

std::string EncodeStdinPart(uint16_t request_id, std::string_view part) {
    // The buffer size follows the part size; a 20-byte part gives 24, clamped to 32, so 24 bytes
    // per record and one record.
    return EncodeStream(kStdin, request_id, part, WriterBufferSize(part.size()), false);
}

std::string EncodeStdinBlock(uint16_t request_id, std::string_view block) {
    std::string out;
    while (!block.empty()) {
        // Each kStdinPart slice becomes its own run of records, and no end record is added here.
        std::string_view part = block.substr(0, kStdinPart);
        block.remove_prefix(part.size());
        out += EncodeStdinPart(request_id, part);
    }
    return out;
}

std::string EncodeStdinEnd(uint16_t request_id) { return EncodeHeader(kStdin, request_id, 0, 0); }

uint16_t RequestIdFor(const void* block) {
    // The low 16 bits of the block's address; 0 becomes 1 because request id 0 is reserved for
    // management records.
    uint16_t id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(block) & 0xFFFF);
    return id ? id : 1;
}

}  // namespace korva::fcgi
