// The gateway's HTTPS server: the library's TLS server with the gateway's
// connection loop (connection_loop.h). The handshake, the TLS stream and the
// timeouts are the library's. The certificate and key are loaded once at
// construction and never replaced, so sessions are created from the context
// without a lock. Thread-safety as for the library's server.
#pragma once

#include <httplib.h>

#include "proxy/connection_loop.h"

namespace zerith {

class TlsServer final : public ConnectionLoopServer<httplib::SSLServer> {
 public:
  // PEM certificate chain and private key; a pair that cannot be loaded
  // leaves the server invalid (is_valid).
  TlsServer(const char* certificateFile, const char* keyFile);

  // Replacing the certificate while sessions are created is not supported.
  bool update_certs_pem(const char*, const char*, const char* = nullptr, const char* = nullptr) = delete;

 protected:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace zerith
