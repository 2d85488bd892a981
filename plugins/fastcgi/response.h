// Reading an application's answer (FCGI_STDOUT, FCGI_STDERR, FCGI_END_REQUEST)
// and translating its CGI header lines into the host's header block. The
// reader pulls bytes from a ByteSource and pushes results into sinks, so it
// runs the same over a socket, in tests and under the fuzzer. One request per
// object; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva::fcgi {

// Bytes of the application's connection.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills exactly `n` bytes; false on an error or an early end.
    virtual bool Read(void* buffer, std::size_t n) = 0;
};

// Where the records of an answer go.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // One part (at most 49152 bytes) of an FCGI_STDOUT record's content, with
    // that record's content length.
    virtual void Stdout(std::string_view part, std::size_t record_length) = 0;
    // The content of an FCGI_STDERR record.
    virtual void Stderr(std::string_view text) = 0;
};

enum class ReadOutcome {
    kEnded,        // FCGI_END_REQUEST arrived
    kReadFailure,  // the connection failed or ended early
    kUnknownType,  // a record type this side does not accept
};

// Reads records until FCGI_END_REQUEST or a failure. `buffer` holds at least
// 49152 bytes and receives the STDOUT parts.
ReadOutcome ReadResponse(ByteSource& source, RecordSink& sink, char* buffer);

// The host side of the translation.
class ResponseOutput {
public:
    virtual ~ResponseOutput() = default;
    virtual bool SendHeaders(std::string_view block) = 0;
    virtual bool WriteBody(std::string_view data) = 0;
};

// The largest header block an application may send, blank line included.
constexpr std::size_t kMaxHeaderBlock = 65536;

// The header block for a complete CGI header text (ending with its blank
// line): "Status: <status>\r\n" followed by the header lines to forward. The
// status is the application's ("Status:" or an HTTP status line), else
// "302 Found" with a Location, else "200 OK".
std::string HeaderBlockFor(std::string_view collected);

// Turns the STDOUT stream into a header block and body writes. Header text is
// collected up to kMaxHeaderBlock bytes; output whose blank line comes later
// than that is no answer at all (header_too_large), never sent as body.
// Output whose blank line has no header line before it is all body.
class ResponseTranslator : public RecordSink {
public:
    explicit ResponseTranslator(ResponseOutput* output) : output_(output) {}
    void Stdout(std::string_view part, std::size_t record_length) override;
    void Stderr(std::string_view) override {}
    bool headers_done() const { return headers_done_; }
    bool header_too_large() const { return header_too_large_; }

private:
    ResponseOutput* output_;
    std::string collected_;
    bool headers_done_ = false;
    bool header_too_large_ = false;
};

}  // namespace korva::fcgi
