#include "proxy/instance_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zerith {

namespace {

// A request head and body up to this size are sent together.
constexpr std::size_t kCoalescedWriteLimit = 16 * 1024;
constexpr std::size_t kReadBufferSize = 4 * 1024;

bool setTimeout(int sock, int option, time_t seconds, time_t microseconds) {
  timeval value{};
  value.tv_sec = seconds;
  value.tv_usec = static_cast<suseconds_t>(microseconds);
  return setsockopt(sock, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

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

// A stream over a connected blocking socket whose SO_RCVTIMEO and SO_SNDTIMEO
// carry the timeouts. Writes are held back until the first read (or until
// they outgrow the limit), so that a request goes out in one segment.
class InstanceStream final : public httplib::Stream {
 public:
  InstanceStream(int sock, time_t readTimeoutSeconds, time_t readTimeoutMicroseconds, time_t writeTimeoutSeconds,
                 time_t writeTimeoutMicroseconds, std::chrono::steady_clock::time_point startTime)
      : sock(sock),
        readTimeoutSeconds(readTimeoutSeconds),
        readTimeoutMicroseconds(readTimeoutMicroseconds),
        writeTimeoutSeconds(writeTimeoutSeconds),
        writeTimeoutMicroseconds(writeTimeoutMicroseconds),
        startTime(startTime) {
    readBuffer.resize(kReadBufferSize);
  }

  bool is_readable() const override { return readOffset < readEnd; }

  bool wait_readable() const override {
    if (is_readable()) return true;
    return flush() && httplib::detail::select_read(sock, readTimeoutSeconds, readTimeoutMicroseconds) > 0;
  }

  bool wait_writable() const override {
    return httplib::detail::select_write(sock, writeTimeoutSeconds, writeTimeoutMicroseconds) > 0;
  }

  ssize_t read(char* data, size_t size) override {
    if (readOffset < readEnd) {
      size_t count = std::min(size, readEnd - readOffset);
      std::memcpy(data, readBuffer.data() + readOffset, count);
      readOffset += count;
      return static_cast<ssize_t>(count);
    }
    if (!flush()) {
      error_ = httplib::Error::Write;
      return -1;
    }
    // Small reads go through the buffer, so that the line reader's many
    // short reads cost one system call.
    bool buffered = size < readBuffer.size();
    ssize_t received =
        httplib::detail::read_socket(sock, buffered ? readBuffer.data() : data, buffered ? readBuffer.size() : size, 0);
    if (received <= 0) {
      if (received == 0) {
        error_ = httplib::Error::ConnectionClosed;
      } else {
        error_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? httplib::Error::Timeout : httplib::Error::Read;
      }
      return received;
    }
    if (!buffered) return received;
    readOffset = 0;
    readEnd = static_cast<size_t>(received);
    return read(data, size);
  }

  ssize_t write(const char* data, size_t size) override {
    if (pendingWrite.size() + size <= kCoalescedWriteLimit) {
      pendingWrite.append(data, size);
      return static_cast<ssize_t>(size);
    }
    if (!sendAll(data, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock, ip, port);
  }

  // Whoever asks for the socket is about to wait on it for the answer, so
  // what was written must be on the wire first.
  socket_t socket() const override {
    flush();
    return sock;
  }

  time_t duration() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
  }

  void set_read_timeout(time_t seconds, time_t microseconds) override {
    readTimeoutSeconds = seconds;
    readTimeoutMicroseconds = microseconds;
    setTimeout(sock, SO_RCVTIMEO, seconds, microseconds);
  }

 private:
  bool flush() const {
    if (pendingWrite.empty()) return true;
    return sendAll(nullptr, 0);
  }

  // Sends what is pending, then `size` bytes of `data`, with as few system
  // calls as the socket buffer allows.
  bool sendAll(const char* data, size_t size) const {
    iovec parts[2] = {{const_cast<char*>(pendingWrite.data()), pendingWrite.size()},
                      {const_cast<char*>(data), size}};
    int first = pendingWrite.empty() ? 1 : 0;
    while (first < 2) {
      msghdr message{};
      message.msg_iov = parts + first;
      message.msg_iovlen = static_cast<size_t>(2 - first);
      ssize_t sent = sendmsg(sock, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        pendingWrite.clear();
        return false;
      }
      auto remaining = static_cast<size_t>(sent);
      while (first < 2 && remaining >= parts[first].iov_len) {
        remaining -= parts[first].iov_len;
        ++first;
      }
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + remaining;
        parts[first].iov_len -= remaining;
      }
    }
    pendingWrite.clear();
    return true;
  }

  const int sock;
  time_t readTimeoutSeconds;
  time_t readTimeoutMicroseconds;
  const time_t writeTimeoutSeconds;
  const time_t writeTimeoutMicroseconds;
  const std::chrono::steady_clock::time_point startTime;
  std::vector<char> readBuffer;
  size_t readOffset = 0;
  size_t readEnd = 0;
  // Flushed from const members too (socket(), wait_readable()).
  mutable std::string pendingWrite;
};

}  // namespace

InstanceClient::InstanceClient(const std::string& address, int port)
    : httplib::ClientImpl(address, port), address(address), port(port) {}

bool InstanceClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  // Host names keep the library's path: resolution with its timeout.
  if (!numericAddress(address, port, target, targetLength)) {
    return httplib::ClientImpl::create_and_connect_socket(socket, error);
  }

  int sock = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    error = httplib::Error::Connection;
    return false;
  }
  // The send timeout bounds connect() as well, so it carries the connection
  // timeout until the connection stands.
  bool configured = (!tcp_nodelay_ || httplib::set_socket_opt(sock, IPPROTO_TCP, TCP_NODELAY, 1)) &&
                    setTimeout(sock, SO_SNDTIMEO, connection_timeout_sec_, connection_timeout_usec_) &&
                    setTimeout(sock, SO_RCVTIMEO, read_timeout_sec_, read_timeout_usec_);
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
  if (!sameTimeout && !setTimeout(sock, SO_SNDTIMEO, write_timeout_sec_, write_timeout_usec_)) {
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
  InstanceStream stream(socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                        startTime);
  return callback(stream);
}

}  // namespace zerith
