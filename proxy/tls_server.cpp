#include "proxy/tls_server.h"

#include <algorithm>

#include "proxy/tls_socket_stream.h"

namespace zerith {

namespace {

// Decrypted bytes that the session holds beyond what was served: the start of
// a next request. They are taken out, since the socket no longer shows them.
std::string takePending(SSL* ssl) {
  std::string pending;
  char buffer[16 * 1024];
  while (SSL_pending(ssl) > 0) {
    int count = std::min(SSL_pending(ssl), static_cast<int>(sizeof buffer));
    int received = SSL_read(ssl, buffer, count);
    if (received <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(received));
  }
  return pending;
}

}  // namespace

TlsServer::TlsServer(const char* certificateFile, const char* keyFile)
    : ConnectionLoopServer<httplib::SSLServer>(certificateFile, keyFile) {
  // An idle connection gives its read and write buffers back.
  if (SSL_CTX* context = sslContext()) SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
}

SSL_CTX* TlsServer::sslContext() const { return static_cast<SSL_CTX*>(tls_context()); }

bool TlsServer::serve(ClientConnection& connection, const ConnectionReactor& reactor) {
  SSL* ssl = connection.ssl.get();
  TlsSocketStream stream(connection.fd, ssl, {read_timeout_sec_, read_timeout_usec_},
                         {write_timeout_sec_, write_timeout_usec_});
  return serveRequests(
      connection, reactor, stream, [ssl] { return takePending(ssl); },
      [ssl](httplib::Request& request) { request.ssl = ssl; });
}

}  // namespace zerith
