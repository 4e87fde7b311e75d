// Opens the TCP connection of one forwarded request to a database instance.
// Numeric addresses are connected without a name lookup; the socket stays
// blocking and the kernel enforces the timeouts (SO_SNDTIMEO also bounds the
// connect). Free function, safe on any thread.
#pragma once

#include <chrono>
#include <string>

namespace zerith {

struct InstanceTimeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds read{30};
  std::chrono::seconds write{5};
};

// The connected socket, owned by the caller, or -1.
int connectToInstance(const std::string& address, int port, const InstanceTimeouts& timeouts);

// Closes a socket at the end of scope.
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) : fd(fd) {}
  ~OwnedSocket();
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int get() const { return fd; }

 private:
  const int fd;
};

}  // namespace zerith
