#include "proxy/http/tls_server.h"

#include <openssl/err.h>

#include "proxy/http/fiber_stream.h"

namespace zerith {


TlsServer::TlsServer(const char* certificateFile, const char* keyFile)
    : ConnectionLoopServer<httplib::SSLServer>(certificateFile, keyFile) {
  if (SSL_CTX* context = sslContext()) {
    // An idle connection gives its read and write buffers back.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    // A record is read with one system call, not its header and then the
    // rest; what is read beyond it stays in the session (SSL_has_pending).
    SSL_CTX_set_read_ahead(context, 1);
  }
}

SSL_CTX* TlsServer::sslContext() const { return static_cast<SSL_CTX*>(tls_context()); }

bool TlsServer::serve(ClientConnection& connection, const std::atomic<bool>& draining) {
  SSL* ssl = connection.ssl.get();
  FiberStream stream(*connection.channel, {read_timeout_sec_, read_timeout_usec_},
                     {write_timeout_sec_, write_timeout_usec_});
  return serveRequests(
      connection, draining, stream, [&stream] { return stream.takeBuffered(); },
      [ssl](httplib::Request& request) { request.ssl = ssl; });
}

}  // namespace zerith
