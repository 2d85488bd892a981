/*
 * Checks the record encoders byte for byte and by reparsing. Parse splits an encoded stream back
 * into records while checking version 1, a zero reserved byte, zero-filled padding and 8-byte
 * alignment, so tests can compare record contents and sizes instead of raw bytes. Expected params
 * contents are rebuilt with AppendNameValue, so the params test also relies on that encoder.
 */
#include "plugins/fastcgi/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva::fcgi {
namespace {

// One parsed record; the padding length is kept so tests can check the padding the encoder chose.
struct Rec {
    int type;
    int id;
    std::string content;
    int padding;
};

// Splits an encoded stream back into records, checking the framing on the way.
std::vector<Rec> Parse(const std::string& s) {
    std::vector<Rec> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // At least a whole header must remain at every record boundary; a stream that ends inside
        // a header fails here.
        EXPECT_LE(pos + 8, s.size());
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
        EXPECT_EQ(b(0), 1);
        EXPECT_EQ(b(7), 0);
        // Header bytes: 1 is the type, 2 and 3 the request id high byte first, 4 and 5 the content
        // length, 6 the padding length.
        Rec r{b(1), (b(2) << 8) | b(3), {}, b(6)};
        std::size_t len = (b(4) << 8) | b(5);
        r.content = s.substr(pos + 8, len);
        // Content plus padding is a multiple of 8, so with the 8-byte header every record starts
        // on an 8-byte boundary.
        EXPECT_EQ((len + r.padding) % 8, 0u);
        EXPECT_EQ(s.substr(pos + 8 + len, r.padding), std::string(r.padding, '\0'));
        pos += 8 + len + r.padding;
        out.push_back(r);
    }
    return out;
}

TEST(Records, BeginAndAbortAreExactBytes) {
    // The header announces 8 content bytes; the body holds role 1 high byte first, a zero flags
    // byte (no keep-connection) and five reserved zeros.
    EXPECT_EQ(EncodeBeginRequest(0x1234),
              std::string("\x01\x01\x12\x34\x00\x08\x00\x00"
                          "\x00\x01\x00\x00\x00\x00\x00\x00",
                          16));
    EXPECT_EQ(EncodeAbortRequest(0x00ff), std::string("\x01\x02\x00\xff\x00\x00\x00\x00", 8));
}

TEST(Records, NameValueLengthsSwitchToFourBytesAt128) {
    std::string out;
    AppendNameValue(&out, "N", std::string(127, 'v'));
    // Both lengths fit one byte here: 1 for the name, 0x7f for 127.
    EXPECT_EQ(out.substr(0, 3), std::string("\x01\x7f" "N", 3));
    EXPECT_EQ(out.size(), 2u + 1 + 127);

    out.clear();
    AppendNameValue(&out, std::string(128, 'n'), std::string(70000, 'v'));
    // 128 becomes 80 00 00 80 and 70000 (0x11170) becomes 80 01 11 70, the top bit marking the
    // four-byte form.
    EXPECT_EQ(out.substr(0, 8), std::string("\x80\x00\x00\x80\x80\x01\x11\x70", 8));
    EXPECT_EQ(out.size(), 8u + 128 + 70000);
}

TEST(Records, ParamsKeepEveryPairInOneRecordAndEndWithAnEmptyOne) {
    // Entries without '=' are not parameters; the name ends at the first '='.
    // Pairs that together pass 65535 bytes go into a second record, whole.
    std::vector<std::string> env = {"NOEQUALS", "A=b=c", "BIG=" + std::string(40000, 'x'),
                                    "COOKIE=" + std::string(30000, 'y'), "Z=1"};
    // The A pair takes 6 bytes and BIG 40008 (1+4+3+40000), 40014 in all; COOKIE adds 30011,
    // passing 65535, so it opens the second record, which Z (4 bytes) joins.
    auto recs = Parse(EncodeParams(7, env));
    ASSERT_EQ(recs.size(), 3u);
    std::string first, second;
    AppendNameValue(&first, "A", "b=c");
    AppendNameValue(&first, "BIG", std::string(40000, 'x'));
    AppendNameValue(&second, "COOKIE", std::string(30000, 'y'));
    AppendNameValue(&second, "Z", "1");
    EXPECT_EQ(recs[0].content, first);
    EXPECT_EQ(recs[1].content, second);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].type, kParams);
        EXPECT_EQ(recs[i].id, 7);
    }
    EXPECT_TRUE(recs[2].content.empty());
    EXPECT_EQ(recs[2].padding, 0);

    // A record filled to the last byte, and a pair one byte too large for any.
    const std::size_t fits = 65535 - 1 - 4 - 1;  // lengths of "V" and the value, the name
    // 1+4+1+65529 = 65535 bytes: one full record, then the empty end record.
    recs = Parse(EncodeParams(7, {"V=" + std::string(fits, 'v')}));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].content.size(), 65535u);
    std::string refused;
    // One byte more needs 65536; although A=1 fit, the whole result is empty rather than a partial
    // stream.
    EXPECT_EQ(EncodeParams(7, {"A=1", "V=" + std::string(fits + 1, 'v')}, &refused), "");
    EXPECT_EQ(refused, "V");
}

TEST(Records, BodyOf100000BytesGoesOutInPartsOf49152) {
    std::string body(100000, '\0');
    // A varying byte pattern makes any dropped, repeated or reordered byte show in the joined
    // comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
    auto recs = Parse(EncodeStdinBlock(9, body) + EncodeStdinEnd(9));
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& r : recs) {
        EXPECT_EQ(r.type, kStdin);
        sizes.push_back(r.content.size());
        joined += r.content;
    }
    // 49152 = 49144 + 8 twice, then 1696 = 1688 + 8, then the end of the stream.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{49144, 8, 49144, 8, 1688, 8, 0}));
    EXPECT_EQ(joined, body);
}

TEST(Records, WriterBufferIsRoundedAndBounded) {
    // Below 32 rounds up to 32, 33 rounds up to 40, multiples of 8 stay, and anything past 65536
    // is capped there.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 32}, {1, 32}, {32, 32}, {33, 40}, {1696, 1696}, {49152, 49152}, {65536, 65536},
        {100000, 65536}};
    for (auto [requested, size] : cases) EXPECT_EQ(WriterBufferSize(requested), size) << requested;
    // A small part goes out whole, padded to a multiple of 8.
    auto recs = Parse(EncodeStdinPart(1, "hello"));
    // A 5-byte part gets a 32-byte writer with room for 24 content bytes, so it fits one record,
    // padded by 3 to reach 8.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].content, "hello");
    EXPECT_EQ(recs[0].padding, 3);
}

TEST(Records, RequestIdNeverZero) {
    // Low 16 bits of 0 map to 1, since id 0 is reserved; any other low half passes through.
    EXPECT_EQ(RequestIdFor(reinterpret_cast<void*>(0x12340000)), 1);
    EXPECT_EQ(RequestIdFor(reinterpret_cast<void*>(0x1234abcd)), 0xabcd);
}

}  // namespace
}  // namespace korva::fcgi
