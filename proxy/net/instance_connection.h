// The TCP connection of one forwarded request to a database instance, in a
// fiber of the current event loop: an idle one of the loop's pool when it
// keeps connections, or a new one, whose connect waits without holding the
// thread, within the connect timeout. Numeric addresses are connected without
// a name lookup. One per request, on one loop's thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "proxy/net/channel.h"
#include "proxy/net/event_loop.h"
#include "proxy/net/instance_pool.h"

namespace zerith {

struct InstanceTimeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds read{30};
  std::chrono::seconds write{5};
};

class InstanceConnection {
 public:
  // Takes an idle connection, or connects at once (in a fiber of the current
  // loop); connected() says whether it worked.
  InstanceConnection(const std::string& address, int port, const InstanceTimeouts& timeouts);
  // Closes the socket, or gives it back to the pool after keepForReuse().
  ~InstanceConnection();
  InstanceConnection(const InstanceConnection&) = delete;
  InstanceConnection& operator=(const InstanceConnection&) = delete;

  bool connected() const { return channel.has_value(); }
  Channel& io() { return *channel; }
  // Whether it was idle in the pool (and so may have been closed by the
  // instance just before the request went out).
  bool reused() const { return wasIdle; }
  // Whether the loop keeps connections: the request may ask for the
  // connection to stay open.
  bool mayBeKept() const { return pool != nullptr && pool->keepsConnections(); }
  // The exchange ended cleanly: the connection may serve another request.
  void keepForReuse() { keep = true; }
  // Connects anew, in place of a reused connection that failed.
  bool reconnect();

 private:
  bool connect();
  bool connectTo(const sockaddr* target, socklen_t length);
  void closeSocket();

  const InstanceTimeouts timeouts;
  EventLoop* const loop;
  InstancePool* const pool;  // null outside of an engine's loop
  const std::string address;
  const int port;
  const std::string key;  // "address:port"
  EventLoop::Handle* handle = nullptr;
  std::optional<Channel> channel;  // once connected
  bool wasIdle = false;
  bool keep = false;
};

}  // namespace zerith
