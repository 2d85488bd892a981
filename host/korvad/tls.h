// TLS for the sites marked use_ssl: one OpenSSL context per certificate
// ([SSL] and its sections), chosen per connection by the name the client
// asks for (SNI), with the protocol chosen by ALPN. Contexts are built once at
// start and then only read; connections on every I/O thread share them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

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

}  // namespace korva::korvad
