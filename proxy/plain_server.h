// The gateway's plain-HTTP server: the library's server with the gateway's
// connection loop (connection_loop.h) over a stream without a poll before
// every call. The reactor hands over blocking sockets that carry the read and
// write timeouts (SO_RCVTIMEO, SO_SNDTIMEO). Thread-safety as for the
// library's server.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include "proxy/connection_loop.h"

namespace zerith {

class PlainServer final : public ConnectionLoopServer<httplib::Server> {
 public:
  // Serves the whole request heads of `connection` handed out by `reactor`;
  // whether it stays open.
  bool serve(ClientConnection& connection, const ConnectionReactor& reactor);
  SSL_CTX* sslContext() const { return nullptr; }
};

}  // namespace zerith
