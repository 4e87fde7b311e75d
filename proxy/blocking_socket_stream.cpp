#include "proxy/blocking_socket_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/http_library.h"

namespace zerith {

namespace {

std::chrono::microseconds asDuration(SocketTimeout timeout) {
  return std::chrono::seconds(timeout.seconds) + std::chrono::microseconds(timeout.microseconds);
}

}  // namespace

BlockingSocketStream::BlockingSocketStream(socket_t sock, SocketTimeout readTimeout, SocketTimeout writeTimeout,
                                           WriteMode writeMode, std::chrono::steady_clock::time_point startTime)
    : sock(sock), readTimeout(readTimeout), writeTimeout(writeTimeout), writeMode(writeMode), startTime(startTime) {}

bool BlockingSocketStream::is_readable() const { return readOffset < readEnd; }

bool BlockingSocketStream::wait_readable() const {
  if (is_readable()) return true;
  return flush() && http_library::selectRead(sock, readTimeout.seconds, readTimeout.microseconds) > 0;
}

bool BlockingSocketStream::wait_writable() const {
  return http_library::selectWrite(sock, writeTimeout.seconds, writeTimeout.microseconds) > 0;
}

bool BlockingSocketStream::is_peer_alive() const { return http_library::isSocketAlive(sock); }

ssize_t BlockingSocketStream::read(char* data, size_t size) {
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
  // Small reads go through the buffer, so that the line reader's many short
  // reads cost one system call.
  bool buffered = size < readBuffer.size();
  if (callWatch != nullptr) callWatch->arm(asDuration(readTimeout));
  ssize_t received =
      httplib::detail::read_socket(sock, buffered ? readBuffer.data() : data, buffered ? readBuffer.size() : size, 0);
  if (callWatch != nullptr) {
    callWatch->disarm();
    // The end of stream that the watchdog's shutdown causes is a timeout.
    if (received <= 0 && callWatch->expired()) {
      error_ = httplib::Error::Timeout;
      return -1;
    }
  }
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

ssize_t BlockingSocketStream::write(const char* data, size_t size) {
  if (writeMode == WriteMode::Coalesced && pendingSize + size <= pendingWrite.size()) {
    std::memcpy(pendingWrite.data() + pendingSize, data, size);
    pendingSize += size;
    return static_cast<ssize_t>(size);
  }
  if (!sendAll(data, size)) return -1;
  return static_cast<ssize_t>(size);
}

void BlockingSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  http_library::getRemoteAddress(sock, ip, port);
}

void BlockingSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  http_library::getLocalAddress(sock, ip, port);
}

socket_t BlockingSocketStream::socket() const {
  flush();
  return sock;
}

time_t BlockingSocketStream::duration() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
}

void BlockingSocketStream::set_read_timeout(time_t seconds, time_t microseconds) {
  readTimeout = {seconds, microseconds};
  httplib::detail::set_socket_opt_time(sock, SOL_SOCKET, SO_RCVTIMEO, seconds, microseconds);
}

std::string BlockingSocketStream::takeBuffered() {
  std::string rest(readBuffer.data() + readOffset, readEnd - readOffset);
  readOffset = readEnd = 0;
  return rest;
}

bool BlockingSocketStream::flush() const {
  if (pendingSize == 0) return true;
  return sendAll(nullptr, 0);
}

// Sends what is pending, then `size` bytes of `data`, in as few system calls
// as the socket buffer allows. A send that times out fails the whole write.
//
// Linux holds back a short segment only while an earlier short segment is
// unacknowledged (Minshall's form of Nagle's algorithm), so the first send on
// a connection leaves whole; in coalesced mode TCP_NODELAY is switched on
// before any later one, which spares the option on the common one-send request.
bool BlockingSocketStream::sendAll(const char* data, size_t size) const {
  iovec parts[2] = {{pendingWrite.data(), pendingSize}, {const_cast<char*>(data), size}};
  int first = 0;
  while (first < 2 && parts[first].iov_len == 0) ++first;
  while (first < 2) {
    if (writeMode == WriteMode::Coalesced && sentBefore && !noDelay) {
      httplib::set_socket_opt(sock, IPPROTO_TCP, TCP_NODELAY, 1);
      noDelay = true;
    }
    sentBefore = true;
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(2 - first);
    if (callWatch != nullptr) callWatch->arm(asDuration(writeTimeout));
    ssize_t sent = sendmsg(sock, &message, MSG_NOSIGNAL);
    if (callWatch != nullptr) callWatch->disarm();
    if (sent < 0) {
      if (errno == EINTR) continue;
      pendingSize = 0;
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
  pendingSize = 0;
  return true;
}

}  // namespace zerith
