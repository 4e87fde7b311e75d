/*
 * Owns one event-loop handle for the length of an exchange and decides where it comes from and
 * where it goes. The constructor asks the thread's pool under the "address:port" key first; on a
 * miss, connect() picks the target and connectTo() registers a socket and waits for the connect to
 * complete. The channel is laid over the handle last, so its presence marks success. Teardown runs
 * the other way: the channel goes before the handle is closed or pooled.
 */
#include "proxy/net/instance_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zerith {

InstanceConnection::InstanceConnection(const std::string& address, int port, const InstanceTimeouts& timeouts)
    : timeouts(timeouts),
      loop(EventLoop::current()),
      pool(InstancePool::onThisThread()),
      address(address),
      port(port),
      key(address + ":" + std::to_string(port)) {
  assert(loop != nullptr);
  if (pool != nullptr && pool->keepsConnections()) {
    handle = pool->take(key);
    if (handle != nullptr) {
      wasIdle = true;
      channel.emplace(*loop, *handle, nullptr);
      return;
    }
  }
  connect();
}

bool InstanceConnection::reconnect() {
  closeSocket();
  // reused() is false from here on, even when the new connect fails.
  wasIdle = false;
  return connect();
}

bool InstanceConnection::connect() {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return connectTo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    return connectTo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  // A name: looked up on the loop's thread (instance addresses are numeric in
  // practice; a name in /etc/hosts costs no wait).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  // Each candidate gets a connect timeout of its own: at the default 5 s, a name with three silent
  // addresses can hold the fiber for about 15 s.
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    if (connectTo(candidate->ai_addr, candidate->ai_addrlen)) return true;
  }
  return false;
}

InstanceConnection::~InstanceConnection() {
  if (keep && handle != nullptr && mayBeKept()) {
    channel.reset();
    pool->give(key, handle);
    handle = nullptr;
    return;
  }
  closeSocket();
}

bool InstanceConnection::connectTo(const sockaddr* target, socklen_t length) {
  int fd = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Until watch() succeeds the descriptor is closed here by hand; afterwards closeSocket() closes
  // it through the handle.
  handle = loop->watch(fd, nullptr);
  if (handle == nullptr) {
    ::close(fd);
    return false;
  }
  // No TCP_NODELAY: a request leaves in one send, or switches it on itself.
  int result;
  do {
    result = ::connect(fd, target, length);
  } while (result != 0 && errno == EINTR);
  // Nothing comes from the instance before it has been sent a request: the
  // first read waits for its event instead of trying in vain.
  handle->noteReadBlocked();
  if (result != 0 && errno == EINPROGRESS) {
    handle->noteWriteBlocked();
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    // Writable alone does not mean connected, since a refused connect ends the wait too; SO_ERROR
    // tells the two apart.
    if (loop->waitWritable(*handle, Clock::now() + timeouts.connect) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      result = 0;
    }
  }
  if (result != 0) {
    closeSocket();
    return false;
  }
  if (pool != nullptr) pool->noteOpened();
  channel.emplace(*loop, *handle, nullptr);
  return true;
}

void InstanceConnection::closeSocket() {
  channel.reset();
  if (handle != nullptr) loop->close(handle);
  handle = nullptr;
}

}  // namespace zerith
