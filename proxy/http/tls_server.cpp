#include "proxy/http/tls_server.h"

#include <openssl/err.h>

#include <string_view>

#include "proxy/http/fiber_stream.h"

namespace zerith {

namespace {

// Offers "h2" first, then "http/1.1"; a client that names neither goes on
// without ALPN, as HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                   unsigned int offeredLength, void*) {
  for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int at = 0; at < offeredLength;) {
      unsigned int length = offered[at];
      if (at + 1 + length > offeredLength) break;
      if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), length) == wanted) {
        *out = offered + at + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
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
    SSL_CTX_set_alpn_select_cb(context, selectProtocol, nullptr);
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

namespace zerith {

bool TlsServer::serveStream(ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining) {
  stream.set_read_timeout(read_timeout_sec_, read_timeout_usec_);
  return serveRequests(connection, draining, stream, [] { return std::string(); }, nullptr);
}

}  // namespace zerith
