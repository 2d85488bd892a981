// FastCGI 1.0 records as the web-server side of a Responder writes and reads
// them. Pure functions over buffers: no I/O, no allocation beyond the returned
// strings. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korva::fcgi {

enum RecordType : uint8_t {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
};

constexpr std::size_t kHeaderSize = 8;
constexpr uint16_t kResponderRole = 1;
// Largest content a record can announce.
constexpr std::size_t kMaxContent = 65535;
// FCGI_PARAMS records carry whole name-value pairs, never a pair split
// across two (php-cgi decodes each record on its own), up to the largest
// content a record can announce.
constexpr std::size_t kMaxParamsRecord = kMaxContent;
// Body bytes are forwarded in parts of at most this many bytes.
constexpr std::size_t kStdinPart = 49152;

struct RecordHeader {
    uint8_t version = 1;
    uint8_t type = 0;
    uint16_t request_id = 0;
    uint16_t content_length = 0;
    uint8_t padding_length = 0;
};

// The 8 header bytes of a record.
std::string EncodeHeader(uint8_t type, uint16_t request_id, uint16_t content_length,
                         uint8_t padding_length);
RecordHeader DecodeHeader(const unsigned char (&bytes)[kHeaderSize]);

// FCGI_BEGIN_REQUEST for a Responder without FCGI_KEEP_CONN: 16 bytes.
std::string EncodeBeginRequest(uint16_t request_id);
// FCGI_ABORT_REQUEST: a header with no content, 8 bytes.
std::string EncodeAbortRequest(uint16_t request_id);

// One name-value pair: each length in one byte below 128, else in four bytes,
// high byte first, with the top bit of the first byte set.
void AppendNameValue(std::string* out, std::string_view name, std::string_view value);

// The size of a record writer's buffer for a requested size: rounded up to a
// multiple of 8, at least 32 and at most 65536. Records made through it carry
// at most (buffer size - 8) content bytes.
std::size_t WriterBufferSize(std::size_t requested);

// The records a writer with a `buffer_size` buffer (already rounded) emits for
// `content`: full records as the buffer fills, then the partial rest. Each
// record is padded with zero bytes up to a multiple of 8. With `close`, an empty
// record of the same type follows, which ends the stream.
std::string EncodeStream(uint8_t type, uint16_t request_id, std::string_view content,
                         std::size_t buffer_size, bool close);

// FCGI_PARAMS records built pair by pair, no pair split between records.
class ParamsEncoder {
public:
    explicit ParamsEncoder(uint16_t request_id, std::size_t expected_size = 0);
    // False, adding nothing, for a pair larger than one record can hold.
    bool Add(std::string_view name, std::string_view value);
    // The records, closed by the empty one.
    std::string Finish();

private:
    void CloseRecord();
    uint16_t request_id_;
    std::string out_;
    std::size_t record_start_ = std::string::npos;  // header of the record being filled
};

// The FCGI_PARAMS stream for an environment list: every entry holding '='
// becomes a pair (name before the first '=', value after it); entries without
// '=' are skipped. Pairs are packed whole into records of at most 65535
// content bytes, then the empty record ends the stream. A pair too large for
// one record cannot be sent: the result is empty and *refused names it.
std::string EncodeParams(uint16_t request_id, const std::vector<std::string>& environment,
                         std::string* refused = nullptr);

// The FCGI_STDIN records of one body part (at most 49152 bytes), through a
// writer sized for the part: a 49152-byte part goes out as 49144 + 8 bytes.
std::string EncodeStdinPart(uint16_t request_id, std::string_view part);
// A block of body bytes as the host delivered it, cut into parts.
std::string EncodeStdinBlock(uint16_t request_id, std::string_view block);
// The empty FCGI_STDIN record that ends the body.
std::string EncodeStdinEnd(uint16_t request_id);

// The request id for a request block's address: its low 16 bits, or 1 where
// they are 0 (id 0 is reserved for management records).
uint16_t RequestIdFor(const void* block);

}  // namespace korva::fcgi
