#include "proxy/tls_server.h"

#include <memory>
#include <type_traits>

namespace zerith {

namespace {

struct SessionDeleter {
  void operator()(void* session) const { httplib::tls::free_session(session); }
};
using Session = std::unique_ptr<std::remove_pointer_t<httplib::tls::session_t>, SessionDeleter>;

}  // namespace

TlsServer::TlsServer(const char* certificateFile, const char* keyFile)
    : ConnectionLoopServer<httplib::SSLServer>(certificateFile, keyFile) {}

bool TlsServer::process_and_close_socket(socket_t sock) {
  ClosingSocket closing(sock);
  Session session(httplib::tls::create_session(tls_context(), sock));
  if (!session || !httplib::tls::accept_nonblocking(session.get(), sock, read_timeout_sec_, read_timeout_usec_, nullptr)) {
    return false;
  }
  // The stream reads from the session, which keeps decrypted bytes of a next
  // request that arrived with the current one until they are read.
  httplib::detail::SSLSocketStream stream(sock, session.get(), read_timeout_sec_, read_timeout_usec_,
                                          write_timeout_sec_, write_timeout_usec_);
  httplib::tls::session_t tlsSession = session.get();
  bool served = serveConnection(stream, sock, [tlsSession](httplib::Request& request) { request.ssl = tlsSession; });
  httplib::tls::shutdown(tlsSession, served);
  return served;
}

}  // namespace zerith
