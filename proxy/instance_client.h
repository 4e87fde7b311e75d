// The HTTP client for one request to a database instance. It is the server
// library's plain-HTTP client with a leaner use of the socket: numeric
// addresses are connected without a name lookup, the socket stays blocking and
// the kernel enforces the timeouts (no poll before every read and write), and
// the request line, headers and a small body leave in one write. Not
// thread-safe: one client per request and thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>

namespace zerith {

class InstanceClient final : public httplib::ClientImpl {
 public:
  InstanceClient(const std::string& address, int port);

 protected:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;
  bool process_socket(const Socket& socket, std::chrono::time_point<std::chrono::steady_clock> startTime,
                      std::function<bool(httplib::Stream&)> callback) override;
};

}  // namespace zerith
