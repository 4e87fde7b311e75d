#include "proxy/tls_server.h"

#include <openssl/err.h>

#include "proxy/tls_socket_stream.h"

namespace zerith {

namespace {

// What the session holds beyond what was served, decrypted or still in
// records read ahead: the start of a next request. It is taken out, since the
// socket no longer shows it. A record that has come only in part stays in the
// session until the rest arrives on the socket.
std::string takePending(SSL* ssl) {
  std::string pending;
  char buffer[16 * 1024];
  while (SSL_has_pending(ssl) == 1) {
    ERR_clear_error();
    int received = SSL_read(ssl, buffer, static_cast<int>(sizeof buffer));
    if (received <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(received));
  }
  return pending;
}

}  // namespace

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

bool TlsServer::serve(ClientConnection& connection, const ConnectionReactor& reactor) {
  SSL* ssl = connection.ssl.get();
  TlsSocketStream stream(connection.fd, ssl, {read_timeout_sec_, read_timeout_usec_},
                         {write_timeout_sec_, write_timeout_usec_});
  return serveRequests(
      connection, reactor, stream, [ssl] { return takePending(ssl); },
      [ssl](httplib::Request& request) { request.ssl = ssl; });
}

}  // namespace zerith
