/*
 * Drives ReadResponse over an in-memory byte source and ResponseTranslator against a recording
 * output. MemorySource refuses a read that would pass its end, so cut-off streams show up as read
 * failures, and left() shows whether every byte, padding included, was consumed. Recorder keeps
 * each STDOUT part's size with its record length; Output keeps the header blocks and body the
 * translator sends. Translation cases feed STDOUT text part by part, the way ReadResponse hands it
 * over, and compare both results.
 */
#include "plugins/fastcgi/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/fastcgi/records.h"

namespace korva::fcgi {
namespace {

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string data) : data_(std::move(data)) {}
    bool Read(void* buffer, std::size_t n) override {
        // A short source consumes nothing and reports failure, matching ByteSource's
        // all-or-nothing contract; pos_ never passes the size, so the subtraction cannot wrap.
        if (data_.size() - pos_ < n) return false;
        data_.copy(static_cast<char*>(buffer), n, pos_);
        pos_ += n;
        return true;
    }
    // Bytes not yet read; zero after a test means padding and the end record were consumed, not
    // left behind.
    std::size_t left() const { return data_.size() - pos_; }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

struct Recorder : RecordSink {
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // size, record length
    std::string out;
    std::vector<std::string> errors;
    void Stdout(std::string_view part, std::size_t record_length) override {
        parts.emplace_back(part.size(), record_length);
        out += part;
    }
    void Stderr(std::string_view text) override { errors.emplace_back(text); }
};

// Records here always carry request id 1; the padding bytes are zeros appended after the content.
std::string Rec(uint8_t type, const std::string& content, uint8_t padding) {
    return EncodeHeader(type, 1, static_cast<uint16_t>(content.size()), padding) + content +
           std::string(padding, '\0');
}

// FCGI_END_REQUEST with an 8-byte zero body, which ReadResponse skips before returning kEnded.
std::string End() { return Rec(kEndRequest, std::string(8, '\0'), 0); }

TEST(ReadResponse, LargestStdoutRecordIsConsumedWithItsPadding) {
    std::string content(65535, 'a');
    // 65535 content bytes arrive through a 49152-byte buffer as 49152 then 16383, each reported
    // with the record length 65535.
    MemorySource src(Rec(kStdout, content, 1) + Rec(kStderr, "careful", 1) + End());
    Recorder sink;
    std::vector<char> buffer(kStdinPart);
    EXPECT_EQ(ReadResponse(src, sink, buffer.data()), ReadOutcome::kEnded);
    EXPECT_EQ(sink.parts, (std::vector<std::pair<std::size_t, std::size_t>>{{49152, 65535},
                                                                            {16383, 65535}}));
    EXPECT_EQ(sink.out, content);
    // STDERR content and padding are read in one go and the padding is cut off, leaving only the
    // text.
    EXPECT_EQ(sink.errors, std::vector<std::string>{"careful"});
    // Nothing left means the single padding bytes and the end record's 8 body bytes were all
    // consumed.
    EXPECT_EQ(src.left(), 0u);
}

TEST(ReadResponse, FailuresEndTheExchange) {
    struct Case {
        const char* what;
        std::string bytes;
        ReadOutcome outcome;
    } cases[] = {
        {"unknown type 11", Rec(11, std::string(8, '\0'), 0), ReadOutcome::kUnknownType},
        {"a module-to-application type", Rec(kParams, "", 0), ReadOutcome::kUnknownType},
        {"no bytes at all", "", ReadOutcome::kReadFailure},
        {"half a header", std::string("\x01\x06\x00", 3), ReadOutcome::kReadFailure},
        {"content cut short", Rec(kStdout, "abc", 5).substr(0, 12), ReadOutcome::kReadFailure},
        {"padding cut short", Rec(kStdout, "abc", 5).substr(0, 13), ReadOutcome::kReadFailure},
        {"no end record", Rec(kStdout, "abc", 5), ReadOutcome::kReadFailure},
        {"stderr cut short", Rec(kStderr, "abc", 5).substr(0, 12), ReadOutcome::kReadFailure},
    };
    // Each case gets a fresh source, sink and buffer. kParams is refused like type 11 because only
    // STDOUT, STDERR and END_REQUEST are accepted, and a stream that stops after a complete record
    // is still a read failure because the next header read comes up short.
    for (const auto& c : cases) {
        MemorySource src(c.bytes);
        Recorder sink;
        std::vector<char> buffer(kStdinPart);
        EXPECT_EQ(ReadResponse(src, sink, buffer.data()), c.outcome) << c.what;
    }
}

// Collects every header block and all body bytes, so a test can tell whether headers were sent
// once, never, or body went out without them.
struct Output : ResponseOutput {
    std::vector<std::string> headers;
    std::string body;
    bool SendHeaders(std::string_view block) override {
        headers.emplace_back(block);
        return true;
    }
    bool WriteBody(std::string_view data) override {
        body += data;
        return true;
    }
};

struct TranslationCase {
    const char* what;
    std::vector<std::string> parts;
    std::vector<std::string> headers;  // header blocks sent (at most one)
    std::string body;
};

TEST(ResponseTranslator, HeaderTranslationTable) {
    const std::string long_text(5000, 'z');
    // Status: and status: lines are forwarded unchanged, so they appear again after the leading
    // Status line; an HTTP/ status line is dropped because forwarding starts after its first LF.
    // Location adds 302 Found only when no status was given, and X-Status or Content-Location
    // cannot set one since only line starts are compared.
    const TranslationCase cases[] = {
        {"content type only", {"Content-type: text/html\r\n\r\nHello"},
         {"Status: 200 OK\r\nContent-type: text/html\r\n\r\n"}, "Hello"},
        {"status line kept among the headers",
         {"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\n"},
         {"Status: 404 Not Found\r\nStatus: 404 Not Found\r\nContent-type: text/plain\r\n\r\n"}, ""},
        {"location redirects", {"Location: /login\r\n\r\n"},
         {"Status: 302 Found\r\nLocation: /login\r\n\r\n"}, ""},
        {"an explicit status stays with a location", {"Status: 201 Created\r\nlocation: /x/5\r\n\r\n"},
         {"Status: 201 Created\r\nStatus: 201 Created\r\nlocation: /x/5\r\n\r\n"}, ""},
        {"a status line stays with a location", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /n\r\n\r\n"},
         {"Status: 301 Moved Permanently\r\nLocation: /n\r\n\r\n"}, ""},
        {"HTTP/1.1 first line", {"HTTP/1.1 201 Created\r\nX-A: 1\r\n\r\n"},
         {"Status: 201 Created\r\nX-A: 1\r\n\r\n"}, ""},
        {"lower-case status", {"status: 500 Oops\r\n\r\nbad"},
         {"Status: 500 Oops\r\nstatus: 500 Oops\r\n\r\n"}, "bad"},
        {"status without a blank", {"Status:404 Gone\n\n"}, {"Status: 404 Gone\r\nStatus:404 Gone\n\n"},
         ""},
        {"only whole lines set the status",
         {"X-Status: done\r\nContent-Location: /a\r\n\r\n"},
         {"Status: 200 OK\r\nX-Status: done\r\nContent-Location: /a\r\n\r\n"}, ""},
        {"LF-only separator", {"Content-type: a\n\nbody"}, {"Status: 200 OK\r\nContent-type: a\n\n"},
         "body"},
        {"headers over several parts", {"Content-type: a\r\n", "X-B: c\r\n\r\nrest", "more"},
         {"Status: 200 OK\r\nContent-type: a\r\nX-B: c\r\n\r\n"}, "restmore"},
        {"no blank line, short: nothing reaches the client", {"Content-type: a\r\nno end"}, {}, ""},
        {"no colon before the blank line: all body", {"hello\r\n\r\nworld"}, {},
         "hello\r\n\r\nworld"},
        {"blank line split between two records", {"Content-type: a\r\n", "\r\nbody"},
         {"Status: 200 OK\r\nContent-type: a\r\n\r\n"}, "body"},
        {"a header block of some kilobytes", {"Content-type: a\r\nX-Big: " + long_text, "\r\n\r\nb"},
         {"Status: 200 OK\r\nContent-type: a\r\nX-Big: " + long_text + "\r\n\r\n"}, "b"},
        {"no blank line yet: nothing is sent as body", {"abc: d\r\n", long_text}, {}, ""},
    };
    for (const auto& c : cases) {
        Output out;
        ResponseTranslator t(&out);
        // Each part is passed as its own record length, as if every part were one whole record.
        for (const auto& p : c.parts) t.Stdout(p, p.size());
        EXPECT_EQ(out.headers, c.headers) << c.what;
        EXPECT_EQ(out.body, c.body) << c.what;
    }
}

TEST(ResponseTranslator, HeaderBlockLimitIs64KilobytesAndBeyondIsNoAnswer) {
    const std::string line = "X-Cookie: " + std::string(988, 'c') + "\r\n";  // 1000 bytes
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        bool too_large;
    } cases[] = {
        {"64 lines of 1000 bytes and a blank line: 64002 bytes, parsed",
         {[&] { std::string h; for (int i = 0; i < 64; ++i) h += line; return h + "\r\nbody"; }()},
         false},
        {"the same over many records", [&] {
             // Sixty-four 1000-byte parts then the blank line and body, so the separator is found
             // after many separate appends.
             std::vector<std::string> p(64, line);
             p.push_back("\r\nbody");
             return p;
         }(), false},
        {"a blank line after 66 KB",
         {[&] { std::string h; for (int i = 0; i < 66; ++i) h += line; return h + "\r\nbody"; }()},
         true},
        {"no blank line within 64 KB", {std::string(40000, 'x'), std::string(40000, 'y')}, true},
    };
    // 64 lines end the blank line at byte 64002, within 65536; 66 lines end it at 66002, past the
    // limit; 80000 bytes without a blank line pass 65536 on the second part.
    for (const Case& c : cases) {
        Output out;
        ResponseTranslator t(&out);
        for (const auto& p : c.parts) t.Stdout(p, p.size());
        // A part after the outcome: written as body once headers are done, dropped once the header
        // is too large.
        t.Stdout("late body", 9);
        EXPECT_EQ(t.header_too_large(), c.too_large) << c.what;
        if (c.too_large) {
            EXPECT_TRUE(out.headers.empty()) << c.what;
            EXPECT_EQ(out.body, "") << c.what << ": never sent as body";
        } else {
            ASSERT_EQ(out.headers.size(), 1u) << c.what;
            // The 16-byte leading Status: 200 OK line with its CRLF, the 64 lines of 1000 bytes,
            // then the 2-byte blank line.
            EXPECT_EQ(out.headers[0].size(), 16u + 64 * 1000 + 2) << c.what;
            EXPECT_EQ(out.body, "bodylate body") << c.what;
        }
    }
}

TEST(ResponseTranslator, StatusIsCutAt259Characters) {
    Output out;
    ResponseTranslator t(&out);
    // The status text is 200, a space and 400 letters, 404 characters; cutting at 259 keeps the
    // first four and 255 letters.
    t.Stdout("Status: 200 " + std::string(400, 'r') + "\r\n\r\n", 420);
    ASSERT_EQ(out.headers.size(), 1u);
    std::string block = out.headers[0];
    EXPECT_EQ(block.substr(0, block.find("\r\n")), "Status: 200 " + std::string(255, 'r'));
}

}  // namespace
}  // namespace korva::fcgi
