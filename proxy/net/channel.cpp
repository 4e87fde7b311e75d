/*
 * Moves bytes over a socket by repeating a call until it makes progress, fails or runs out of
 * time. When read, readNow or write is told to wait, it clears the matching flag in the handle;
 * read and write then suspend the fiber in waitFor until the loop sets the flag again or the
 * deadline passes. The deadline is a fixed moment, so all waits within one call share it. readNow
 * and takePending never suspend.
 */
#include "proxy/net/channel.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zerith {

bool Channel::waitFor(bool toRead, Clock::time_point deadline) {
  bool ready = toRead ? loop.waitReadable(handle, deadline) : loop.waitWritable(handle, deadline);
  // A wait can also fail because the handle is closed, so the clock decides whether this counts as
  // a timeout.
  if (!ready && Clock::now() >= deadline) deadlinePassed = true;
  return ready;
}

bool Channel::waitReadable(Clock::time_point deadline) {
  if (hasPending()) return true;
  return waitFor(true, deadline);
}

ssize_t Channel::read(char* data, std::size_t size, Clock::time_point deadline) {
  deadlinePassed = false;
  // Nothing has come since the socket was last found empty: wait first, and
  // save the read that would only say so again.
  if (!handle.readable() && !hasPending() && !waitFor(true, deadline)) return -1;
  for (;;) {
    if (ssl != nullptr) {
      // SSL_get_error looks at the thread's error queue too, and all fibers of a loop share that
      // queue: an entry left by another session would turn a plain want-read into a failure.
      ERR_clear_error();
      int received = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (received > 0) return received;
      int error = SSL_get_error(ssl, received);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_READ) {
        handle.noteReadBlocked();
        if (!waitFor(true, deadline)) return -1;
        continue;
      }
      // A TLS read may have to send something first, as during a handshake; it waits for room to
      // write, and then the read is repeated.
      if (error == SSL_ERROR_WANT_WRITE) {
        handle.noteWriteBlocked();
        if (!waitFor(false, deadline)) return -1;
        continue;
      }
      return -1;
    }
    ssize_t received = recv(handle.fd(), data, size, MSG_DONTWAIT);
    if (received > 0) {
      // A short read has emptied the socket; what comes next is an event.
      if (static_cast<std::size_t>(received) < size) handle.noteReadBlocked();
      return received;
    }
    if (received == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    handle.noteReadBlocked();
    if (!waitFor(true, deadline)) return -1;
  }
}

ssize_t Channel::readNow(char* data, std::size_t size) {
  for (;;) {
    if (ssl != nullptr) {
      ERR_clear_error();
      int received = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (received > 0) return received;
      switch (SSL_get_error(ssl, received)) {
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_WANT_READ:
          handle.noteReadBlocked();
          return kWouldBlock;
        case SSL_ERROR_WANT_WRITE:
          handle.noteWriteBlocked();
          return kWouldBlock;
        default:
          return -1;
      }
    }
    ssize_t received = recv(handle.fd(), data, size, MSG_DONTWAIT);
    if (received >= 0) return received;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    handle.noteReadBlocked();
    return kWouldBlock;
  }
}

ssize_t Channel::write(const char* data, std::size_t size, Clock::time_point deadline) {
  deadlinePassed = false;
  std::size_t done = 0;
  while (done < size) {
    if (ssl != nullptr) {
      ERR_clear_error();
      // After a refusal `done` is unchanged, so SSL_write is repeated with the same pointer and
      // length, as OpenSSL demands by default. With 10 bytes of which 4 went out, the next call
      // gets data + 4 and 6.
      int sent = SSL_write(ssl, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      int error = SSL_get_error(ssl, sent);
      if (error == SSL_ERROR_WANT_WRITE) {
        handle.noteWriteBlocked();
        if (!waitFor(false, deadline)) return -1;
        continue;
      }
      if (error == SSL_ERROR_WANT_READ) {
        handle.noteReadBlocked();
        if (!waitFor(true, deadline)) return -1;
        continue;
      }
      return -1;
    }
    ssize_t sent = send(handle.fd(), data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    handle.noteWriteBlocked();
    if (!waitFor(false, deadline)) return -1;
  }
  return static_cast<ssize_t>(size);
}

std::string Channel::takePending() {
  std::string pending;
  char buffer[16 * 1024];
  while (hasPending()) {
    ERR_clear_error();
    int received = SSL_read(ssl, buffer, static_cast<int>(sizeof buffer));
    // SSL_has_pending also answers 1 for part of a record that cannot be decrypted yet; SSL_read
    // then yields nothing, and without this break the loop would spin.
    if (received <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(received));
  }
  return pending;
}

}  // namespace zerith
