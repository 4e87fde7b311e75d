// The TCP connection of one forwarded request to a database instance, made
// from a fiber of the current event loop: the connect waits without holding
// the thread, within the connect timeout. Numeric addresses are connected
// without a name lookup. One per request, on one loop's thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "proxy/net/channel.h"
#include "proxy/net/event_loop.h"

namespace zerith {

struct InstanceTimeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds read{30};
  std::chrono::seconds write{5};
};

class InstanceConnection {
 public:
  // Connects at once (in a fiber of the current loop); connected() says
  // whether it worked.
  InstanceConnection(const std::string& address, int port, const InstanceTimeouts& timeouts);
  ~InstanceConnection();  // closes the socket
  InstanceConnection(const InstanceConnection&) = delete;
  InstanceConnection& operator=(const InstanceConnection&) = delete;

  bool connected() const { return channel.has_value(); }
  Channel& io() { return *channel; }

 private:
  bool connectTo(const sockaddr* address, socklen_t length);
  void closeSocket();

  const InstanceTimeouts timeouts;
  EventLoop* const loop;
  EventLoop::Handle* handle = nullptr;
  std::optional<Channel> channel;  // once connected
};

}  // namespace zerith
