// The library's stream interface over a connected blocking socket whose
// SO_RCVTIMEO and SO_SNDTIMEO carry the read and write timeouts, so that no
// read or write waits in poll first. Given a coalescing limit, writes are held
// back until the next read (or until they outgrow the limit), so that a
// request leaves in one segment. Not thread-safe; does not own the socket.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

namespace zerith {

struct SocketTimeout {
  time_t seconds = 0;
  time_t microseconds = 0;
};

class BlockingSocketStream final : public httplib::Stream {
 public:
  BlockingSocketStream(socket_t sock, SocketTimeout readTimeout, SocketTimeout writeTimeout,
                       std::size_t coalescedWriteLimit = 0,
                       std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now());

  bool is_readable() const override;
  bool wait_readable() const override;
  bool wait_writable() const override;
  bool is_peer_alive() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  // Whoever asks for the socket is about to wait on it for an answer, so what
  // was written is sent first.
  socket_t socket() const override;
  time_t duration() const override;
  void set_read_timeout(time_t seconds, time_t microseconds) override;

 private:
  bool flush() const;
  bool sendAll(const char* data, size_t size) const;

  const socket_t sock;
  SocketTimeout readTimeout;
  const SocketTimeout writeTimeout;
  const std::size_t coalescedWriteLimit;
  const std::chrono::steady_clock::time_point startTime;
  std::vector<char> readBuffer;
  size_t readOffset = 0;
  size_t readEnd = 0;
  // Flushed from const members too (socket(), wait_readable()).
  mutable std::string pendingWrite;
};

}  // namespace zerith
