// One client connection, driven by asynchronous operations on one I/O thread:
// reads a request header within its deadline, reads its body (spooled to disk
// beyond a small size, at a minimum rate) before any module sees the request,
// hands the request to the host core on a worker thread (or serves a static
// file on the spot), and writes what the response queue holds while the
// module goes on. A module's calls arrive on worker threads and never wait for
// the client, only for disk when the queue spills over.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "host/korvad/server.h"

namespace korva::korvad {

class Connection;
class H2Stream;

// Who is at the other end, for a request that does not come straight from a
// socket of its own (an HTTP/2 stream).
struct Peer {
    std::string remote_addr, remote_port, local_addr, local_port;
    std::string tls_protocol, tls_cipher;
    long sni_site = -1;  // the site the TLS handshake named, -1: none
};

// Starts serving an accepted socket (on its executor's thread); the server
// has counted it already.
std::shared_ptr<Stoppable> StartConnection(Server& server, ListenerSlot& slot, boost::asio::ip::tcp::socket socket);

// Serves the one request an HTTP/2 stream carries, as a connection of its
// own that reads the request and writes the response through `stream`, on
// `executor`'s thread; the server has counted it already.
void StartStreamConnection(Server& server, ListenerSlot& slot, const boost::asio::any_io_executor& executor,
                           std::shared_ptr<H2Stream> stream, const Peer& peer);

}  // namespace korva::korvad
