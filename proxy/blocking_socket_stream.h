// The library's stream interface over a connected blocking socket whose
// SO_RCVTIMEO and SO_SNDTIMEO carry the read and write timeouts, or whose
// calls an instance watchdog bounds, so that no read or write waits in poll
// first. Reads go through a buffer that belongs to the stream, so one stream
// serves a whole connection: bytes of a next request read along with the
// current one stay in it. In coalesced mode writes are held back until the
// next read (or until they outgrow the write buffer), so that a request leaves
// in one send. Buffers live inside the object: nothing is allocated per
// request. Not thread-safe; does not own the socket.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>

#include "proxy/instance_watchdog.h"

namespace zerith {

struct SocketTimeout {
  time_t seconds = 0;
  time_t microseconds = 0;
};

enum class WriteMode {
  Immediate,  // every write is sent at once
  Coalesced,  // writes wait for the next read; none is held back by Nagle's algorithm
};

class BlockingSocketStream final : public httplib::Stream {
 public:
  // What coalesced mode holds back at most; a larger write is sent at once.
  static constexpr std::size_t kCoalescedWriteCapacity = 16 * 1024;

  BlockingSocketStream(socket_t sock, SocketTimeout readTimeout, SocketTimeout writeTimeout,
                       WriteMode writeMode = WriteMode::Immediate,
                       std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now());

  // True while bytes already read from the socket wait in the buffer.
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

  // Takes the bytes read from the socket but not yet from the stream.
  std::string takeBuffered();
  // Bounds each receive and send by the timeouts through `watch` (which must
  // outlive the stream), in place of the socket's own.
  void boundCallsBy(InstanceWatchdog::Watch* watch) { callWatch = watch; }

 private:
  bool flush() const;
  bool sendAll(const char* data, size_t size) const;

  const socket_t sock;
  SocketTimeout readTimeout;
  const SocketTimeout writeTimeout;
  const WriteMode writeMode;
  const std::chrono::steady_clock::time_point startTime;
  std::array<char, 4 * 1024> readBuffer;
  size_t readOffset = 0;
  size_t readEnd = 0;
  // Flushed from const members too (socket(), wait_readable()).
  mutable std::array<char, kCoalescedWriteCapacity> pendingWrite;
  mutable size_t pendingSize = 0;
  mutable bool sentBefore = false;
  mutable bool noDelay = false;
  InstanceWatchdog::Watch* callWatch = nullptr;
};

}  // namespace zerith
