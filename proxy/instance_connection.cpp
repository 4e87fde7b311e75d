/*
 * Opens the TCP connection to an instance in the constructor and closes it in the destructor.
 * Numeric addresses go straight to connectTo, names through the resolver first. Failure is not
 * thrown: the descriptor stays -1, which connected() reports.
 */
#include "proxy/instance_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zerith {

namespace {

bool setTimeout(int fd, int option, std::chrono::seconds timeout) {
  // Whole seconds only; the kernel takes a value of zero as no timeout at all.
  timeval value{static_cast<time_t>(timeout.count()), 0};
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

InstanceConnection::InstanceConnection(const std::string& address, int port, const InstanceTimeouts& timeouts,
                                       InstanceWatchdog* watchdog)
    : timeouts(timeouts), watchdog(watchdog != nullptr && watchdog->running() ? watchdog : nullptr) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    connectTo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    return;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    connectTo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  // The first address that connects wins. The connect timeout applies to each one: three silent
  // addresses at 5 seconds take up to 15.
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    if (connectTo(candidate->ai_addr, candidate->ai_addrlen)) return;
  }
}

InstanceConnection::~InstanceConnection() { closeSocket(); }

bool InstanceConnection::connectTo(const sockaddr* address, socklen_t length) {
  fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // No TCP_NODELAY: a request leaves in one send, or switches it on itself.
  bool ready = true;
  if (watchdog != nullptr) {
    watchSlot.emplace(*watchdog, fd);
    watchSlot->arm(timeouts.connect);
  } else {
    ready = setTimeout(fd, SO_SNDTIMEO, timeouts.connect) && setTimeout(fd, SO_RCVTIMEO, timeouts.read);
  }
  // Stays -1 when the options could not be set, so that the check below closes the socket.
  int result = -1;
  if (ready) {
    // A signal may interrupt the connect, which is then repeated unless the watch has expired.
    do {
      result = connect(fd, address, length);
    } while (result != 0 && errno == EINTR && (watchSlot == std::nullopt || !watchSlot->expired()));
  }
  if (watchSlot) watchSlot->disarm();
  // SO_SNDTIMEO has held the connect timeout until now. With the default 5 and 5 seconds it
  // already fits; a write timeout of 10 needs the extra call.
  if (result != 0 ||
      (watchdog == nullptr && timeouts.write != timeouts.connect && !setTimeout(fd, SO_SNDTIMEO, timeouts.write))) {
    closeSocket();
    return false;
  }
  return true;
}

// May run twice, after a failed connect and again in the destructor, as fd is then -1.
void InstanceConnection::closeSocket() {
  watchSlot.reset();  // before the descriptor can be reused
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace zerith
