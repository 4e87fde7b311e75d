// The gateway's plain-HTTP server: the library's server with the gateway's
// connection loop (connection_loop.h) over a fiber stream of the connection's
// event loop. Thread-safety as for the library's server.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>

#include "proxy/http/connection_loop.h"

namespace zerith {

class PlainServer final : public ConnectionLoopServer<httplib::Server> {
 public:
  // Serves the whole request heads of `connection` (in a fiber of its loop);
  // whether it stays open.
  bool serve(ClientConnection& connection, const std::atomic<bool>& draining);
  // Serves the one request of an HTTP/2 stream, its head in
  // `connection.buffered` (in the stream's fiber).
  bool serveStream(ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining);
  SSL_CTX* sslContext() const { return nullptr; }
};

}  // namespace zerith
