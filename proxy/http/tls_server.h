// The gateway's HTTPS server: the library's TLS server with the gateway's
// connection loop (connection_loop.h) over a fiber stream of the connection's
// TLS session. The front makes the sessions and runs their handshakes; the certificate and key are loaded once at construction
// and never replaced, so sessions are made from the context without a lock.
// Thread-safety as for the library's server.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>

#include "proxy/http/connection_loop.h"

namespace zerith {

class TlsServer final : public ConnectionLoopServer<httplib::SSLServer> {
 public:
  // PEM certificate chain and private key; a pair that cannot be loaded
  // leaves the server invalid (is_valid).
  TlsServer(const char* certificateFile, const char* keyFile);

  // Replacing the certificate while sessions are created is not supported.
  bool update_certs_pem(const char*, const char*, const char* = nullptr, const char* = nullptr) = delete;

  // Serves the whole request heads of `connection` (in a fiber of its loop);
  // whether it stays open.
  bool serve(ClientConnection& connection, const std::atomic<bool>& draining);
  // Serves the one request of an HTTP/2 stream, its head in
  // `connection.buffered` (in the stream's fiber).
  bool serveStream(ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining);
  SSL_CTX* sslContext() const;
};

}  // namespace zerith
