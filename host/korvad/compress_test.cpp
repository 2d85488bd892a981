/*
 * Exercises the gzip side of answers through its public functions only: the Accept-Encoding
 * reading, the Referer comparison, the list of compressible types, the choice an answer's head
 * leads to, and the streaming encoder. Most checks are tables of cases, each run through one
 * expectation that prints its input when it fails, so a broken row names itself. The encoder tests
 * inflate the output again with the testing Gunzip helper and compare it with the input, and check
 * that Finish frees the stream, so ok() and memory() change after it.
 */
#include "host/korvad/compress.h"
#include "host/testing/gunzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korva::korvad {
namespace {

// Each row is one Accept-Encoding value and whether gzip may be sent for it; the rows cover case,
// q-values at and past the edges of a qvalue (more than three decimals, above 1, empty), "*" with
// and without gzip named, and empty fields left by stray commas.
TEST(Compress, AcceptEncodingForms) {
    struct Case {
        const char* header;
        bool accepts;
    };
    const Case cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {" deflate ,  gzip ; q=0.5 ", true},
        {"gzip;Q=0.001", true},
        {"*", true},
        {"identity, *;q=0.5", true},
        {"", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip; q=0.0", false},
        {"gzip;q=0, *", false},      // named and refused: "*" does not bring it back
        {"*;q=0", false},
        {"*, gzip;q=0", false},
        {"*;q=0, gzip", true},
        {"gzipped", false},
        {"gzip;q=2", false},         // not a qvalue: taken as a refusal
        {"gzip;q=0.5000", false},
        {"gzip;q=1.5", false},
        {"gzip;q=", false},
        {"gzip;level=9", true},      // other parameters do not matter
        {",,gzip,,", true},
        {"deflate,gzip", true},      // two fields joined
    };
    // The header is printed between quotes so that leading and trailing spaces in a failing case
    // stay visible.
    for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.accepts) << '"' << c.header << '"';
}

// Same-site rows differ from the Host only by case, a trailing dot, userinfo or a matching port;
// cross-site rows include a host that merely starts with the asked one and a same-site URL inside
// the query, so the comparison has to read the Referer's authority rather than search the whole
// string.
TEST(Compress, CrossSiteReferers) {
    struct Case {
        const char* referer;
        const char* host;
        bool cross;
    };
    const Case cases[] = {
        {"https://example.test/page", "example.test", false},
        {"https://EXAMPLE.test:8443/a?b", "example.test:8443", false},
        {"https://example.test./", "example.test", false},
        {"https://user@example.test/", "example.test", false},
        {"https://google.com/", "example.test", true},
        {"https://example.test.evil.test/", "example.test", true},
        {"http://evil.test/?https://example.test/", "example.test", true},
        {"", "example.test", false},
        {"not a url", "example.test", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CrossSiteReferer(c.referer, c.host), c.cross) << c.referer;
}

TEST(Compress, CompressibleTypes) {
    for (const char* type : {"text/html", "text/css; charset=utf-8", "TEXT/PLAIN", "text/javascript",
                             "application/javascript", "application/x-javascript", "application/json",
                             "application/json;charset=utf-8", "application/ld+json", "application/xml",
                             "application/rss+xml", "image/svg+xml", "text/xml", " text/csv "})
        EXPECT_TRUE(IsCompressibleType(type)) << type;
    // Near misses must be refused: text/event-stream even with a charset, a longer subtype such as
    // "jsonx", a bare "+xml" and a longer top type such as "texts".
    for (const char* type : {"", "image/png", "application/octet-stream", "application/gzip", "video/mp4",
                             "text/event-stream", "text/event-stream; charset=utf-8", "application/jsonx",
                             "application/x-json-stream", "+xml", "texts/html", "application/pdf"})
        EXPECT_FALSE(IsCompressibleType(type)) << type;
}

// A 20000-byte text/css answer is the baseline: gzip when the client asks for it, only Vary when
// it does not.
TEST(Compress, ChoiceByAnswer) {
    AnswerFacts css;
    css.content_type = "text/css";
    css.length = 20000;
    EXPECT_EQ(ChooseGzip(css, true), GzipChoice::kGzip);
    EXPECT_EQ(ChooseGzip(css, false), GzipChoice::kVaryOnly);

    // Each case changes one thing of the answer above.
    struct Case {
        const char* what;
        void (*change)(AnswerFacts&);
        GzipChoice choice;
    };
    // The length rows pin the threshold: exactly kGzipMinLength (1024) is compressed, 1023 and 0
    // are not, and an unknown length is compressed.
    const Case cases[] = {
        {"unknown length", [](AnswerFacts& a) { a.length.reset(); }, GzipChoice::kGzip},
        {"1 KB exactly", [](AnswerFacts& a) { a.length = kGzipMinLength; }, GzipChoice::kGzip},
        {"just under 1 KB", [](AnswerFacts& a) { a.length = kGzipMinLength - 1; }, GzipChoice::kAsIs},
        {"empty", [](AnswerFacts& a) { a.length = 0; }, GzipChoice::kAsIs},
        {"404 page", [](AnswerFacts& a) { a.status = 404; }, GzipChoice::kGzip},
        {"201", [](AnswerFacts& a) { a.status = 201; }, GzipChoice::kGzip},
        {"HEAD", [](AnswerFacts& a) { a.head_method = true; }, GzipChoice::kAsIs},
        {"101", [](AnswerFacts& a) { a.status = 101; }, GzipChoice::kAsIs},
        {"204", [](AnswerFacts& a) { a.status = 204; }, GzipChoice::kAsIs},
        {"304", [](AnswerFacts& a) { a.status = 304; }, GzipChoice::kAsIs},
        {"206", [](AnswerFacts& a) { a.status = 206; }, GzipChoice::kAsIs},
        {"Content-Range", [](AnswerFacts& a) { a.content_range = true; }, GzipChoice::kAsIs},
        {"already encoded", [](AnswerFacts& a) { a.content_encoding = true; }, GzipChoice::kAsIs},
        {"no-transform", [](AnswerFacts& a) { a.no_transform = true; }, GzipChoice::kAsIs},
        {"picture", [](AnswerFacts& a) { a.content_type = "image/png"; }, GzipChoice::kAsIs},
        {"no type", [](AnswerFacts& a) { a.content_type = ""; }, GzipChoice::kAsIs},
    };
    for (const Case& c : cases) {
        AnswerFacts answer = css;
        c.change(answer);
        // A client that does not accept gzip turns an expected kGzip into kVaryOnly, since others
        // would still get it compressed; kAsIs stays kAsIs, because no client gets gzip and so no
        // Vary is sent.
        const GzipChoice not_asked = c.choice == GzipChoice::kGzip ? GzipChoice::kVaryOnly : c.choice;
        EXPECT_EQ(ChooseGzip(answer, true), c.choice) << c.what;
        EXPECT_EQ(ChooseGzip(answer, false), not_asked) << c.what;
    }
}

TEST(Compress, CacheControlAndVaryLists) {
    EXPECT_TRUE(HasNoTransform("no-transform"));
    EXPECT_TRUE(HasNoTransform("public, max-age=60,No-Transform"));
    EXPECT_FALSE(HasNoTransform("no-cache, no-store"));
    // The quoted "no-transformer" checks that only a whole directive counts, not a substring
    // inside another member's value.
    EXPECT_FALSE(HasNoTransform("private=\"no-transformer\""));
    EXPECT_TRUE(VaryCoversAcceptEncoding("Cookie, accept-encoding"));
    EXPECT_TRUE(VaryCoversAcceptEncoding("*"));
    EXPECT_FALSE(VaryCoversAcceptEncoding("Cookie, Accept"));
}


// Seeded with 7, so every run builds the same CSS-like text and the size limits below are
// repeatable; the few repeated words make it compress well, and resize trims the last word so the
// length is exactly `size`.
std::string Text(std::size_t size) {
    std::mt19937 random(7);
    const char* words[] = {"body ", "{ color: red; } ", "margin: 0 auto; ", ".nav > li ", "\n"};
    std::string text;
    while (text.size() < size) text += words[random() % 5];
    text.resize(size);
    return text;
}

TEST(Compress, EncoderRoundTripsAndShrinksText) {
    const std::string text = Text(300000);
    // Runs once without a hint and once with the exact length, so both the default and the
    // body-sized stream are checked.
    for (std::optional<uint64_t> hint : {std::optional<uint64_t>(), std::optional<uint64_t>(text.size())}) {
        GzipEncoder encoder(hint);
        ASSERT_TRUE(encoder.ok());
        std::string gz;
        ASSERT_TRUE(encoder.Write(text.data(), text.size(), &gz));
        ASSERT_TRUE(encoder.Finish(&gz));
        EXPECT_FALSE(encoder.ok()) << "the stream is freed at its end";
        // For 300000 bytes of text this demands under 75000 bytes of gzip.
        EXPECT_LT(gz.size(), text.size() / 4);
        EXPECT_EQ(korva::testing::Gunzip(gz), text);
    }
}

TEST(Compress, ManySmallWritesAndBytesThatDoNotShrink) {
    // A module's writes of a few bytes each, and random bytes that deflate
    // must store, with a hint that shrinks the window below the body's size.
    std::mt19937 random(3);
    std::string body = Text(50000);
    // 70000 random bytes follow 50000 bytes of text, 120000 bytes in all.
    for (int i = 0; i < 70000; ++i) body += static_cast<char>(random());
    // The 2000-byte hint is far below the 120000 bytes actually written, so the stream must stay
    // correct when the hint undercounts.
    GzipEncoder encoder(uint64_t{2000});
    std::string gz;
    for (std::size_t at = 0; at < body.size();) {
        // Pieces of 1 to 7 bytes, clipped at the end of the body so the last one never reads past
        // it.
        const std::size_t n = std::min<std::size_t>(1 + random() % 7, body.size() - at);
        ASSERT_TRUE(encoder.Write(body.data() + at, n, &gz));
        at += n;
    }
    ASSERT_TRUE(encoder.Finish(&gz));
    EXPECT_EQ(korva::testing::Gunzip(gz), body);
}

// Bounds: with no hint the stream holds between 64 KB and 140 KB; with a 2000-byte hint, under 48
// KB; after Finish, nothing.
TEST(Compress, EncoderMemoryIsModestAndSizedByTheBody) {
    GzipEncoder unknown;
    EXPECT_GT(unknown.memory(), 64u * 1024);
    EXPECT_LT(unknown.memory(), 140u * 1024) << "zlib's defaults would take 256 KB per answer";
    GzipEncoder small(uint64_t{2000});
    EXPECT_LT(small.memory(), 48u * 1024);
    std::string gz;
    ASSERT_TRUE(small.Write("x", 1, &gz));
    ASSERT_TRUE(small.Finish(&gz));
    EXPECT_EQ(small.memory(), 0u) << "freed when the answer ends";
}

// A zero-length Write followed by Finish must still yield a whole gzip stream that inflates to the
// empty string, and Write after Finish must return false.
TEST(Compress, EmptyBodyIsAWholeStream) {
    GzipEncoder encoder;
    std::string gz;
    ASSERT_TRUE(encoder.Write("", 0, &gz));
    ASSERT_TRUE(encoder.Finish(&gz));
    EXPECT_EQ(korva::testing::Gunzip(gz), "");
    EXPECT_FALSE(encoder.Write("x", 1, &gz)) << "nothing after the end";
}

}  // namespace
}  // namespace korva::korvad
