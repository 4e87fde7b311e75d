// The library's stream interface over a Channel (a socket of the current
// event loop, plain or TLS), for the library and the gateway's relays that
// run in a fiber: each read waits at most the read timeout, each write the
// write timeout, without holding the thread. Reads go through a buffer that
// belongs to the stream, so one stream serves a whole connection: bytes of a
// next request read along with the current one stay in it. In coalesced mode
// writes are held back until the next read, an explicit flush(), or until
// they outgrow the buffer, so that a request leaves in one send. Not
// thread-safe; owns neither the channel nor the socket.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "proxy/net/channel.h"

namespace zerith {

struct SocketTimeout {
  time_t seconds = 0;
  time_t microseconds = 0;
};

enum class WriteMode {
  Immediate,  // every write is sent at once
  Coalesced,  // writes wait for the next read or flush()
};

// A client's stream as the request handlers read a body from it: besides the
// library's interface, why a read failed and the hooks that a relay sets
// while it waits for the client. A connection's socket (FiberStream) or one
// stream of an HTTP/2 connection.
class ClientStream : public httplib::Stream {
 public:
  // While set, a read that would wait first runs `beforeWait` (false fails
  // the read), and waits no later than `latest()`. A relay uses them to send
  // on what it holds, and to hold a body to a minimum rate.
  virtual void setReadWaitHooks(std::function<bool()> beforeWait, std::function<Clock::time_point()> latest) = 0;
  virtual void clearReadWaitHooks() = 0;
  // Whether the last read failed because its time ran out.
  virtual bool readTimedOut() const = 0;
};

class FiberStream final : public ClientStream {
 public:
  // What coalesced mode holds back at most; a larger write is sent at once.
  static constexpr std::size_t kCoalescedWriteCapacity = 16 * 1024;

  FiberStream(Channel& channel, SocketTimeout readTimeout, SocketTimeout writeTimeout,
              WriteMode writeMode = WriteMode::Immediate);

  // True while bytes already read wait in the buffer or in the TLS session.
  bool is_readable() const override;
  bool wait_readable() const override;
  bool wait_writable() const override;
  bool is_peer_alive() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;
  time_t duration() const override;
  void set_read_timeout(time_t seconds, time_t microseconds) override;

  // Sends what coalesced mode holds back; false when that fails.
  bool flush();
  // Takes the bytes read but not yet taken from the stream, with those that
  // the TLS session holds.
  std::string takeBuffered();

  void setReadWaitHooks(std::function<bool()> beforeWait, std::function<Clock::time_point()> latest) override;
  void clearReadWaitHooks() override;
  bool readTimedOut() const override { return lastReadTimedOut; }

 private:
  Clock::time_point readDeadline() const;
  ssize_t receive(char* data, size_t size);

  Channel& channel;
  SocketTimeout readTimeout;
  const SocketTimeout writeTimeout;
  const WriteMode writeMode;
  const Clock::time_point startTime = Clock::now();
  std::function<bool()> beforeWait;
  std::function<Clock::time_point()> latestWait;
  bool lastReadTimedOut = false;
  std::array<char, 4 * 1024> readBuffer;
  std::size_t readOffset = 0;
  std::size_t readEnd = 0;
  std::string pendingWrite;
};

}  // namespace zerith
