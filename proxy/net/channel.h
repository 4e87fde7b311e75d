// Bytes to and from one connected socket of an event loop, plain or through a
// TLS session, for code that runs in a fiber of that loop: a read or a write
// that cannot go on at once suspends the fiber until the socket is ready or
// the deadline passes. Not thread-safe; owns neither the socket's handle nor
// the session.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "proxy/net/event_loop.h"

namespace zerith {

class Channel {
 public:
  // `ssl` null for plain TCP.
  Channel(EventLoop& loop, EventLoop::Handle& handle, SSL* ssl) : loop(loop), handle(handle), ssl(ssl) {}

  // Some bytes (> 0), 0 once the peer has closed, -1 on failure or when the
  // deadline passed first (timedOut() then says so).
  ssize_t read(char* data, std::size_t size, Clock::time_point deadline);
  // All of `size` bytes, or -1.
  ssize_t write(const char* data, std::size_t size, Clock::time_point deadline);
  // What `readNow` returns when nothing is there to read yet.
  static constexpr ssize_t kWouldBlock = -2;
  // Without waiting, for code that runs on the loop itself: some bytes (> 0),
  // 0 once the peer has closed, kWouldBlock when the socket (or session) has
  // to wait, which the handle's flags note, or -1 on failure.
  ssize_t readNow(char* data, std::size_t size);
  // Until the socket may be read or the deadline passes; at once when the
  // session holds bytes already.
  bool waitReadable(Clock::time_point deadline);
  // Without waiting: bytes the session has decrypted or read ahead.
  bool hasPending() const { return ssl != nullptr && SSL_has_pending(ssl) == 1; }
  // Takes what the session holds already (see hasPending).
  std::string takePending();
  bool timedOut() const { return deadlinePassed; }

  int fd() const { return handle.fd(); }

 private:
  // After a call that could not go on: waits for what it needs. False on
  // failure or timeout.
  bool waitFor(bool toRead, Clock::time_point deadline);

  EventLoop& loop;
  EventLoop::Handle& handle;
  SSL* const ssl;
  bool deadlinePassed = false;
};

}  // namespace zerith
