// The gateway's plain-HTTP server: the library's server with the gateway's
// connection loop (connection_loop.h) over a stream without a poll before
// every call. The accepted socket is blocking and the listener gives it the
// read and write timeouts (SO_RCVTIMEO, SO_SNDTIMEO). Thread-safety as for the
// library's server.
#pragma once

#include <httplib.h>

#include "proxy/connection_loop.h"

namespace zerith {

class PlainServer final : public ConnectionLoopServer<httplib::Server> {
 protected:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace zerith
