// One client connection: reads requests with Beast, hands each to the host
// core (hooks, then a module or the static files) and writes the responses,
// keeping the connection alive while the client and the framing allow.
// Runs on the connection's own thread; the exchange it gives the core may be
// called from module threads.
#pragma once

#include "host/korvad/server.h"

namespace korva::korvad {

// Serves the accepted, non-blocking socket `fd` until the connection ends,
// then closes it and unregisters it from the server.
void ServeConnection(Server& server, ListenerSlot& slot, int fd);

}  // namespace korva::korvad
