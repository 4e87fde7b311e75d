/*
 * Wraps the connection's socket in a blocking stream for one serveRequests call, which can take
 * the stream's buffered bytes through the lambda.
 */
#include "proxy/plain_server.h"

#include "proxy/blocking_socket_stream.h"

namespace zerith {

bool PlainServer::serve(ClientConnection& connection, const ConnectionReactor& reactor) {
  BlockingSocketStream stream(connection.fd, {read_timeout_sec_, read_timeout_usec_},
                              {write_timeout_sec_, write_timeout_usec_});
  return serveRequests(
      connection, reactor, stream, [&stream] { return stream.takeBuffered(); }, nullptr);
}

}  // namespace zerith
