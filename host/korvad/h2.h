// HTTP/2 over TLS (ALPN "h2"), on libnghttp2. A session owns the TLS
// connection and runs on its I/O thread; each request stream is served by a
// connection of its own (connection.h) that sees the stream as a byte stream:
// it reads the request as HTTP/1.1 and writes an HTTP/1.1 response, which the
// session sends as HEADERS and DATA frames. So everything a request meets
// (deadlines, body limits and spooling, hidden paths, hooks, modules, the
// access log) is the same whichever protocol carried it, and modules cannot
// tell the difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "host/korvad/connection.h"
#include "host/korvad/server.h"
#include "host/korvad/tls.h"

namespace korva::korvad {

// One stream as its request's connection sees it. All calls on the
// session's I/O thread; handlers are always run later, never inside a call.
class H2Stream {
public:
    using Handler = std::function<void(boost::system::error_code, std::size_t)>;
    virtual ~H2Stream() = default;
    // Some of the request's bytes; end of file once the response is complete
    // and the request read; an error once the client reset the stream.
    virtual void AsyncRead(boost::asio::mutable_buffer buffer, Handler handler) = 0;
    // Takes response bytes; completes when the stream has room for more.
    virtual void AsyncWrite(boost::asio::const_buffer buffer, Handler handler) = 0;
    // Ends pending operations with operation_aborted.
    virtual void Cancel() = 0;
    // The connection is done: an unfinished response resets the stream.
    virtual void Close() = 0;
};

// Takes over a TLS connection whose handshake chose "h2" (counted already on
// `slot`) and serves it until it ends.
void StartH2Session(Server& server, ListenerSlot& slot, std::unique_ptr<TlsStream> tls, const Peer& peer);

// Limits a client cannot talk its way around; beyond them the connection ends.
struct H2Limits {
    static constexpr uint32_t kMaxStreams = 100;             // concurrent streams
    static constexpr uint32_t kHeaderListBytes = 64 * 1024;  // decoded request header block
    static constexpr int32_t kStreamWindow = 256 * 1024;     // request body in flight per stream
    static constexpr int32_t kConnectionWindow = 1 << 20;
    static constexpr int kContinuations = 32;  // CONTINUATION frames in one header block
    static constexpr uint64_t kResetsAllowed = 100;  // client resets before the share counts
};

}  // namespace korva::korvad
