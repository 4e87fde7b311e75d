#include "proxy/instance_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zerith {

namespace {

bool setTimeout(int fd, int option, std::chrono::seconds timeout) {
  timeval value{static_cast<time_t>(timeout.count()), 0};
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

int connectTo(const sockaddr* address, socklen_t length, const InstanceTimeouts& timeouts) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // No TCP_NODELAY: a request leaves in one send, or switches it on itself.
  bool ready = setTimeout(fd, SO_SNDTIMEO, timeouts.connect) && setTimeout(fd, SO_RCVTIMEO, timeouts.read);
  int result = -1;
  if (ready) {
    do {
      result = connect(fd, address, length);
    } while (result != 0 && errno == EINTR);
  }
  if (result != 0 || (timeouts.write != timeouts.connect && !setTimeout(fd, SO_SNDTIMEO, timeouts.write))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connectToInstance(const std::string& address, int port, const InstanceTimeouts& timeouts) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return connectTo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, timeouts);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    return connectTo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, timeouts);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    int fd = connectTo(candidate->ai_addr, candidate->ai_addrlen, timeouts);
    if (fd >= 0) return fd;
  }
  return -1;
}

OwnedSocket::~OwnedSocket() {
  if (fd >= 0) close(fd);
}

}  // namespace zerith
