// One client connection, driven by asynchronous operations on one I/O thread:
// reads a request header within its deadline, reads its body (spooled to disk
// beyond a small size, at a minimum rate) before any module sees the request,
// hands the request to the host core on a worker thread (or serves a static
// file on the spot), and writes what the response queue holds while the
// module goes on. A module's calls arrive on worker threads and never wait for
// the client, only for disk when the queue spills over.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "host/korvad/server.h"

namespace korva::korvad {

class Connection;

// Starts serving an accepted socket (on its executor's thread); the server
// has counted it already.
std::shared_ptr<Connection> StartConnection(Server& server, ListenerSlot& slot, boost::asio::ip::tcp::socket socket);

// Asks a connection to end: idle ones close at once, a running request may
// finish (`force`: cut it now). Called on any thread.
void StopConnection(const std::shared_ptr<Connection>& connection, bool force);

}  // namespace korva::korvad
