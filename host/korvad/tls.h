// TLS for the sites marked use_ssl: one OpenSSL context per certificate
// ([SSL] and its sections), chosen per connection by the name the client
// asks for (SNI), with the protocol chosen by ALPN. Contexts are built once at
// start and then only read; connections on every I/O thread share them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include "host/korvad/config.h"

namespace korva::korvad {

// The sites of one TLS endpoint (bind_ip:bind_port) and their contexts.
class TlsEndpoint {
public:
    // Builds a context for each site in `sites` (indices into config.sites,
    // file order). A site whose certificate cannot be used is left out and
    // its line added to `errors`; `served` receives the others in order.
    // Null when no site is left.
    static std::unique_ptr<TlsEndpoint> Make(const Config& config, const std::vector<std::size_t>& sites, bool offer_h2,
                                             std::vector<std::string>* errors, std::vector<std::size_t>* served);
    ~TlsEndpoint();

    // The context a connection starts with (the endpoint's first site); the
    // client's SNI moves it to its own site's context during the handshake.
    boost::asio::ssl::context& initial() { return *entries_.front().context; }

    // The site the client's SNI chose for this connection (an index into
    // config.sites), or -1 when it sent no name the endpoint knows.
    static long SniSite(SSL* ssl);
    // Whether two sites are served with the same certificate.
    bool SameCertificate(std::size_t a, std::size_t b) const;

private:
    struct Entry {
        std::size_t site;
        std::string authority;
        std::string section;
        std::shared_ptr<boost::asio::ssl::context> context;
    };
    TlsEndpoint() = default;
    static int OnServerName(SSL* ssl, int* alert, void* arg);

    std::vector<Entry> entries_;
};

// A TLS connection: OpenSSL straight on the socket, driven by the socket's
// readiness. Boost.Asio's ssl::stream keeps four buffers of 17 KB per
// connection for as long as it lives (its own two and a BIO pair's); here
// OpenSSL's record buffers are all there is, and SSL_MODE_RELEASE_BUFFERS
// frees them whenever a connection has nothing half-read or half-written, so
// an idle TLS connection costs little more than a plain one. It offers what
// korvad uses of ssl::stream, with the same rules: calls on the connection's
// I/O thread, at most one read and one write pending, handlers run later.
//
// The handshake begins only once the client's first record (its hello) has
// arrived whole: until then a connection holds no TLS state at all, so a
// client that opens many and says little costs almost nothing.
class TlsStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using ErrorCode = boost::system::error_code;

    TlsStream(Socket socket, boost::asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& next_layer() { return socket_; }
    // Null until the client's hello has arrived.
    SSL* native_handle() { return ssl_; }
    // The client spoke plain HTTP instead (the handshake failed with
    // protocol_error): the socket is as it came, nothing read from it.
    bool plain_http() const { return plain_http_; }

    template <class Handler>
    void async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler&& handler) {
        AwaitHello(std::decay_t<Handler>(std::forward<Handler>(handler)));
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        const boost::asio::mutable_buffer b = First<boost::asio::mutable_buffer>(buffers);
        Drive(
            [this, b](std::size_t* n) {
                return b.size() == 0 ? 1 : SSL_read_ex(ssl_, b.data(), b.size(), n);
            },
            std::decay_t<Handler>(std::forward<Handler>(handler)), false);
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        const boost::asio::const_buffer b = First<boost::asio::const_buffer>(buffers);
        Drive(
            [this, b](std::size_t* n) {
                return b.size() == 0 ? 1 : SSL_write_ex(ssl_, b.data(), b.size(), n);
            },
            std::decay_t<Handler>(std::forward<Handler>(handler)), false);
    }

    // close_notify, then the client's own (or its end of the connection).
    template <class Handler>
    void async_shutdown(Handler&& handler) {
        auto done = [h = std::decay_t<Handler>(std::forward<Handler>(handler))](ErrorCode ec, std::size_t) mutable {
            h(ec);
        };
        if (!ssl_) {
            return boost::asio::post(socket_.get_executor(),
                                     [done = std::move(done)]() mutable { done(boost::asio::error::eof, 0); });
        }
        Drive(
            [this](std::size_t*) {
                int r = SSL_shutdown(ssl_);
                if (r == 0) r = SSL_shutdown(ssl_);
                return r;
            },
            std::move(done), false);
    }

private:
    enum class Want { kDone, kRead, kWrite, kFailed };
    enum class Hello { kWait, kReady, kNotTls, kFailed };

    template <class Buffer, class Buffers>
    static Buffer First(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            Buffer b(*it);
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    // Runs `op` (an OpenSSL call) until it neither wants to read nor to
    // write, then hands its outcome to `handler` (posted unless `now`).
    template <class Op, class Handler>
    void Drive(Op op, Handler handler, bool now) {
        std::size_t n = 0;
        ErrorCode ec;
        ClearErrors();
        const Want want = Outcome(op(&n), &ec);
        if (want == Want::kRead || want == Want::kWrite) {
            socket_.async_wait(want == Want::kRead ? Socket::wait_read : Socket::wait_write,
                               [this, op = std::move(op), handler = std::move(handler)](ErrorCode wait_ec) mutable {
                                   // Aborted: the stream may be gone already.
                                   if (wait_ec) return handler(wait_ec, std::size_t{0});
                                   Drive(std::move(op), std::move(handler), true);
                               });
            return;
        }
        if (want == Want::kFailed) n = 0;
        if (now) return handler(ec, n);
        boost::asio::post(socket_.get_executor(),
                          [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
    }

    template <class Handler>
    void AwaitHello(Handler handler) {
        socket_.async_wait(Socket::wait_read, [this, handler = std::move(handler)](ErrorCode ec) mutable {
            if (ec) return handler(ec);
            switch (LookAtHello(&ec)) {
                case Hello::kWait:
                    return AwaitHello(std::move(handler));
                case Hello::kReady:
                    return Drive([this](std::size_t*) { return SSL_do_handshake(ssl_); },
                                 [h = std::move(handler)](ErrorCode e, std::size_t) mutable { h(e); }, true);
                default:
                    return handler(ec);
            }
        });
    }

    // Peeks at what the client sent so far; makes the SSL object once its
    // first record is all there.
    Hello LookAtHello(ErrorCode* ec);
    Want Outcome(int result, ErrorCode* ec);
    static void ClearErrors();

    Socket socket_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    std::size_t low_water_ = 0;  // SO_RCVLOWAT set while the hello is awaited
    bool plain_http_ = false;
};

}  // namespace korva::korvad
