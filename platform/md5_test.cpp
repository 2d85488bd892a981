/*
 * Checks Md5 against the RFC 1321 test suite, then shows that feeding text in pieces of many
 * sizes, or byte by byte around the padding lengths, gives the same digest as the one-call path.
 */
#include "platform/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using korva::platform::Md5;
using korva::platform::Md5Hex;

struct Vector {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, RfcVectorsInOneCall) {
    for (const Vector& v : kRfcVectors) EXPECT_EQ(Md5Hex(v.input), v.digest) << '"' << v.input << '"';
}

TEST(Md5Test, PiecesOfEverySizeGiveTheSameDigest) {
    // Splits across the 64-byte block and the 56-byte padding boundaries.
    const std::string text = kRfcVectors[6].input;
    // Steps up to 65 put piece boundaries at every offset of a 64-byte block; the 80-byte text
    // spans two blocks.
    for (std::size_t step = 1; step <= 65; ++step) {
        Md5 md5;
        // substr clips the last piece, so a step that does not divide 80 still feeds every byte
        // exactly once.
        for (std::size_t i = 0; i < text.size(); i += step) md5.Update(std::string_view(text).substr(i, step));
        EXPECT_EQ(Md5::Hex(md5.Finish()), kRfcVectors[6].digest) << "step " << step;
        // The object starts over after Finish.
        md5.Update("abc");
        EXPECT_EQ(Md5::Hex(md5.Finish()), kRfcVectors[2].digest);
    }
    // 55 bytes plus the 0x80 marker and the 8-byte length fill exactly one 64-byte block; at 56
    // the padding spills into a second block, and 63, 64 and 65 straddle the block edge.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 1000000u}) {  // padding edge lengths
        const std::string a(n, 'a');
        Md5 md5;
        for (char c : a) md5.Update(&c, 1);
        EXPECT_EQ(Md5::Hex(md5.Finish()), Md5Hex(a)) << n;
    }
    // Checks the long input against a fixed digest, not only the two feeding paths against each
    // other.
    EXPECT_EQ(Md5Hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(Md5Hex("/a/x.php"), "2778e0fe191602769e3b9e3f6dea0624");  // md5sum's answer
}

}  // namespace
