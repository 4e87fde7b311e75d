#include "proxy/instance_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proxy/blocking_socket_stream.h"

namespace zerith {

namespace {

// Fills `address` when `text` is a numeric IPv4 or IPv6 address.
bool numericAddress(const std::string& text, int port, sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

InstanceClient::InstanceClient(const std::string& address, int port) : httplib::ClientImpl(address, port) {}

bool InstanceClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  // Host names keep the library's path: resolution with its timeout.
  if (!numericAddress(host_, port_, target, targetLength)) {
    return httplib::ClientImpl::create_and_connect_socket(socket, error);
  }

  int sock = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    error = httplib::Error::Connection;
    return false;
  }
  // The send timeout bounds connect() as well, so it carries the connection
  // timeout until the connection stands. No TCP_NODELAY here: the stream
  // switches it on when a request needs more than one send.
  using httplib::detail::set_socket_opt_time;
  bool configured =
      set_socket_opt_time(sock, SOL_SOCKET, SO_SNDTIMEO, connection_timeout_sec_, connection_timeout_usec_) &&
      set_socket_opt_time(sock, SOL_SOCKET, SO_RCVTIMEO, read_timeout_sec_, read_timeout_usec_);
  if (!configured) {
    ::close(sock);
    error = httplib::Error::Connection;
    return false;
  }

  if (::connect(sock, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0) {
    if (errno == EINTR) {
      // The connection goes on in the background; wait for its outcome.
      error = httplib::detail::wait_until_socket_is_ready(sock, connection_timeout_sec_, connection_timeout_usec_);
    } else {
      error = errno == EINPROGRESS ? httplib::Error::ConnectionTimeout : httplib::Error::Connection;
    }
    if (error != httplib::Error::Success) {
      ::close(sock);
      return false;
    }
  }
  bool sameTimeout = write_timeout_sec_ == connection_timeout_sec_ && write_timeout_usec_ == connection_timeout_usec_;
  if (!sameTimeout && !set_socket_opt_time(sock, SOL_SOCKET, SO_SNDTIMEO, write_timeout_sec_, write_timeout_usec_)) {
    ::close(sock);
    error = httplib::Error::Connection;
    return false;
  }
  socket.sock = sock;
  error = httplib::Error::Success;
  return true;
}

bool InstanceClient::process_socket(const Socket& socket, std::chrono::time_point<std::chrono::steady_clock> startTime,
                                    std::function<bool(httplib::Stream&)> callback) {
  BlockingSocketStream stream(socket.sock, {read_timeout_sec_, read_timeout_usec_},
                              {write_timeout_sec_, write_timeout_usec_}, WriteMode::Coalesced, startTime);
  return callback(stream);
}

}  // namespace zerith
