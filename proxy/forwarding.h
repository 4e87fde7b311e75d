// Forwarding of one request to a database instance over plain HTTP, with a
// connection of its own, and relaying of the instance's answer. What passes
// through is bytes: the request target and header lines as the client sent
// them, the body as it arrives, the instance's header lines and body as they
// come back; only hop-by-hop and framing headers are replaced. Memory per
// request is a few buffers, whatever the sizes. Runs inside the connection
// loop (it needs the current exchange), in a fiber of the client's event
// loop; safe on any number of loops at once; the route table's lock is held only while the route is copied.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/net/instance_connection.h"
#include "proxy/owed_empty_lines.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zerith {

class AddressRouter;

// What one forwarding sends, and where.
struct ForwardTarget {
  std::string method;  // GET, HEAD or POST
  std::string target;  // request target as received (less "/sdk" on the SDK route)
  std::string token;   // the checked bearer token the route must carry
  std::string instanceId;
  int port = 0;
  EmptyLineTicket emptyLine = 0;  // written, if still owed, before the answer is relayed
};

struct ForwardLimits {
  InstanceTimeouts timeouts;
  std::uint64_t maxRequestBodyBytes = 100 * 1024 * 1024;
  // After its first second a request body must keep up this average rate,
  // or the request ends with 408: a client cannot hold its request open by
  // sending a byte now and then.
  std::uint64_t minBodyBytesPerSecond = 1024;
};

// Looks up `forward.instanceId`, requires its route to carry `forward.token`,
// sends the request with its body and relays the answer. The gateway's own
// replies (403 instance reply, 502, 400 or 413 for a body that fails) and an
// instance's 404 go into `response` for the library to write; every other
// answer is written to the client here. Returns false for the gateway's own
// error replies.
bool forwardToInstance(const AddressRouter& routes, const ForwardTarget& forward, const ForwardLimits& limits,
                       const httplib::Request& request, httplib::Response& response);

}  // namespace zerith
