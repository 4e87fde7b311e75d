// The TCP connection of one forwarded request to a database instance.
// Numeric addresses are connected without a name lookup. The socket stays
// blocking. With a watchdog, the timeouts of its connect, sends and receives
// are the watchdog's (see instance_watchdog.h), which saves two system calls
// per request; without one, the kernel keeps them (SO_SNDTIMEO, which also
// bounds the connect, and SO_RCVTIMEO). One per request, on one thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "proxy/instance_watchdog.h"

namespace zerith {

struct InstanceTimeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds read{30};
  std::chrono::seconds write{5};
};

class InstanceConnection {
 public:
  // Connects at once; connected() says whether it worked. `watchdog` may be
  // null, or one that is not running; it must outlive the connection.
  InstanceConnection(const std::string& address, int port, const InstanceTimeouts& timeouts,
                     InstanceWatchdog* watchdog);
  ~InstanceConnection();  // closes the socket
  InstanceConnection(const InstanceConnection&) = delete;
  InstanceConnection& operator=(const InstanceConnection&) = delete;

  bool connected() const { return fd >= 0; }
  int socket() const { return fd; }
  // What bounds each call on the socket; null when the kernel does.
  InstanceWatchdog::Watch* watch() { return watchSlot ? &*watchSlot : nullptr; }

 private:
  bool connectTo(const sockaddr* address, socklen_t length);
  void closeSocket();

  const InstanceTimeouts timeouts;
  InstanceWatchdog* const watchdog;  // null or running
  int fd = -1;
  std::optional<InstanceWatchdog::Watch> watchSlot;  // while fd is open, with a watchdog
};

}  // namespace zerith
