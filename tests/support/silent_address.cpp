/*
 * Fills a listener's accept queue until a connection attempt gets no answer. The listener and the
 * filling connections stay open for the object's lifetime, as closing them would end that state.
 */
#include "support/silent_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zerith::testing {

SilentAddress::SilentAddress(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  listenerFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listenerFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenerFd, 0) != 0) {
    close(listenerFd);
    throw std::runtime_error("cannot listen on " + host);
  }
  // Connect until an attempt hangs; that proves the queue is full.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Non-blocking, so that poll() can time the attempt: an outcome within 300 ms makes the socket
    // a filler, while a timeout shows the queue is full and ends the constructor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, 300) == 0) {
      close(fd);
      return;
    }
    fillers.push_back(fd);
  }
  for (int fd : fillers) close(fd);
  close(listenerFd);
  throw std::runtime_error("connection attempts to " + host + " do not hang");
}

SilentAddress::~SilentAddress() {
  for (int fd : fillers) close(fd);
  close(listenerFd);
}

}  // namespace zerith::testing
