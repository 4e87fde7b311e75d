/*
 * Runs the inherited request loop over a stream built here from the connection's channel, or over
 * one the caller made.
 */
#include "proxy/http/plain_server.h"

#include "proxy/http/fiber_stream.h"

namespace zerith {

bool PlainServer::serve(ClientConnection& connection, const std::atomic<bool>& draining) {
  FiberStream stream(*connection.channel, {read_timeout_sec_, read_timeout_usec_},
                     {write_timeout_sec_, write_timeout_usec_});
  // The null is the request hook, which the TLS server uses to set request.ssl.
  return serveRequests(
      connection, draining, stream, [&stream] { return stream.takeBuffered(); }, nullptr);
}

}  // namespace zerith

namespace zerith {

bool PlainServer::serveStream(ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining) {
  // Only the read timeout is replaced; the write timeout stays as the caller left it.
  stream.set_read_timeout(read_timeout_sec_, read_timeout_usec_);
  return serveRequests(connection, draining, stream, [] { return std::string(); }, nullptr);
}

}  // namespace zerith
