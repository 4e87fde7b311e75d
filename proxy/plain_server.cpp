#include "proxy/plain_server.h"

#include "proxy/blocking_socket_stream.h"

namespace zerith {

bool PlainServer::process_and_close_socket(socket_t sock) {
  ClosingSocket closing(sock);
  // One stream for the whole connection: a request that arrived together with
  // the one before it is already in its buffer.
  BlockingSocketStream stream(sock, {read_timeout_sec_, read_timeout_usec_}, {write_timeout_sec_, write_timeout_usec_});
  return serveConnection(stream, sock, nullptr);
}

}  // namespace zerith
