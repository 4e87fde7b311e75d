// Forwarding of one request to a database instance over plain HTTP, with a
// client and connection of its own, and relaying of the instance's answer.
// Safe to run on any number of worker threads at once; the route table's lock
// is held only while the route is copied.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace zerith {

class AddressRouter;

inline constexpr int kInstanceConnectTimeoutSeconds = 5;
inline constexpr int kInstanceReadTimeoutSeconds = 30;

// Looks up `instanceId`, requires its route to carry `token`, sends `method`
// (GET or POST) with `path` to the route's address on `port` and copies the
// answer into `response`. Returns false when the reply is the gateway's own
// 403 instance reply or 502 reply.
bool forwardToInstance(const AddressRouter& routes, const httplib::Request& request, const std::string& method,
                       const std::string& path, const std::string& token, const std::string& instanceId, int port,
                       httplib::Response& response);

// The body an instance receives for a multipart/form-data request, whose
// parts the server library has taken out of the request: the parts again,
// under the request's own boundary. Empty when the request is not multipart.
std::string reencodeMultipartBody(const httplib::Request& request);

}  // namespace zerith
