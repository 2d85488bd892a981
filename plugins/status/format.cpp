/*
 * Builds the texts the status module puts out: the pipe-separated record line, speeds as kilobytes
 * with two decimals, totals with thousands separators, one page entry per listener, and the page's
 * header block. Every integer goes through AppendDecimal, so no result depends on the process
 * locale. AppendPageEntry joins the fixed texts with the outputs of FormatKilobytes and
 * GroupThousands. PageHeaders places the body length between two fixed header texts.
 */
#include "plugins/status/format.h"

#include <charconv>
#include <system_error>

#include "plugins/status/texts.h"

namespace korva::status {
namespace {

// std::to_chars, unlike printf, never takes the decimal point from a locale
// that the host process may have set.
template <typename T>
void AppendDecimal(std::string* out, T value) {
    // 32 bytes hold the decimal form of any 64-bit integer, which is at most 20 characters
    // including a sign.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    // Only the characters that to_chars wrote are appended, ending at r.ptr.
    out->append(buf, r.ptr);
}

}  // namespace

// The fields are written in a fixed order with no padding or trailing separator, so a reader can
// split on '|' into exactly six values.
std::string FormatRecord(const RecordSums& sums, int pid) {
    std::string out;
    AppendDecimal(&out, sums.connections);
    out += '|';
    AppendDecimal(&out, sums.up_total);
    out += '|';
    AppendDecimal(&out, sums.down_total);
    out += '|';
    AppendDecimal(&out, sums.up_speed);
    out += '|';
    AppendDecimal(&out, sums.down_speed);
    out += '|';
    AppendDecimal(&out, pid);
    return out;
}

std::string FormatKilobytes(int32_t bytes) {
    char buf[64];
    // Rounds to the nearest hundredth: 12646 / 1024 = 12.3496... gives "12.35", and 1023 bytes
    // gives "1.00".
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1024.0,
                           std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

std::string GroupThousands(int64_t value) {
    // The magnitude in unsigned arithmetic, so the most negative value works too.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits;
    AppendDecimal(&digits, magnitude);
    std::string out;
    if (value < 0) out += '-';
    // The first group holds the leftover digits. For 1234567 (7 digits) it is "1", followed by
    // ",234,567". For 100000 the remainder is 0, so the first group is a full "100".
    std::size_t lead = digits.size() % 3;
    if (lead == 0) lead = 3;
    out.append(digits, 0, lead);
    for (std::size_t i = lead; i < digits.size(); i += 3) {
        out += ',';
        out.append(digits, i, 3);
    }
    return out;
}

// The address and port are appended unchanged and separated by a comma, so a listener without them
// shows nothing on either side of that comma.
void AppendPageEntry(std::string* body, const PageEntry& e) {
    body->append(texts::kListener);
    AppendDecimal(body, e.number);
    body->append(texts::kAt);
    body->append(e.address);
    body->push_back(',');
    body->append(e.port);
    body->append(texts::kConnections);
    AppendDecimal(body, e.connections);
    body->append(texts::kUpSpeed);
    body->append(FormatKilobytes(e.up_speed));
    body->append(texts::kDownSpeed);
    body->append(FormatKilobytes(e.down_speed));
    body->append(texts::kTotalUp);
    body->append(GroupThousands(e.up_total));
    body->append(texts::kTotalDown);
    body->append(GroupThousands(e.down_total));
    body->append(texts::kEntryEnd);
}

// Only the length varies. The test expects CRLF between headers and none after the last one.
std::string PageHeaders(std::size_t body_length) {
    std::string out = texts::kHeaderBeforeLength;
    AppendDecimal(&out, body_length);
    out += texts::kHeaderAfterLength;
    return out;
}

}  // namespace korva::status
