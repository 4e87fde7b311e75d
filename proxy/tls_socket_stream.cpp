/*
 * Moves bytes between the HTTP library and a TLS session by trying the session first and letting
 * its error decide what happens next. A call that has to wait goes from SSL_get_error through
 * waitFor to pollFor and is then repeated, with one deadline for all the waits of that call. A
 * failure ends in a return value of 0 or -1 with the reason left in error_, which for reads tells
 * a closed session from a timeout.
 */
#include "proxy/tls_socket_stream.h"

#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/http_library.h"

namespace zerith {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(SocketTimeout timeout) {
  return Clock::now() + std::chrono::seconds(timeout.seconds) + std::chrono::microseconds(timeout.microseconds);
}

// The time left is worked out anew on each pass, so a poll cut short by a signal (EINTR) does not
// start the full timeout again. Less than a millisecond left becomes 0, a single look without
// waiting. A socket error or hang-up also counts as ready; the next session call then reports it.
bool pollFor(socket_t sock, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd watched{sock, events, 0};
    int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

TlsSocketStream::TlsSocketStream(socket_t sock, SSL* ssl, SocketTimeout readTimeout, SocketTimeout writeTimeout)
    : sock(sock), ssl(ssl), readTimeout(readTimeout), writeTimeout(writeTimeout) {}

bool TlsSocketStream::is_readable() const { return SSL_has_pending(ssl) == 1; }

bool TlsSocketStream::wait_readable() const { return is_readable() || pollFor(sock, POLLIN, deadlineAfter(readTimeout)); }

bool TlsSocketStream::wait_writable() const { return pollFor(sock, POLLOUT, deadlineAfter(writeTimeout)); }

bool TlsSocketStream::is_peer_alive() const { return http_library::isSocketAlive(sock); }

// The error, not the caller, picks the event: a TLS read can need to send and a write can need to
// receive.
bool TlsSocketStream::waitFor(int sslError, Clock::time_point deadline) const {
  if (sslError == SSL_ERROR_WANT_READ) return pollFor(sock, POLLIN, deadline);
  if (sslError == SSL_ERROR_WANT_WRITE) return pollFor(sock, POLLOUT, deadline);
  return false;
}

ssize_t TlsSocketStream::read(char* data, size_t size) {
  const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
  Clock::time_point deadline{};
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier OpenSSL
    // work could make a mere wait look like a failure.
    ERR_clear_error();
    int received = SSL_read(ssl, data, wanted);
    if (received > 0) return received;
    int error = SSL_get_error(ssl, received);
    if (error == SSL_ERROR_ZERO_RETURN) {
      error_ = httplib::Error::ConnectionClosed;
      return 0;
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      error_ = httplib::Error::Read;
      return -1;
    }
    // The clock starts at the first wait and is not reset, so a record arriving byte by byte
    // cannot push the deadline back.
    if (deadline == Clock::time_point{}) deadline = deadlineAfter(readTimeout);
    if (!waitFor(error, deadline)) {
      error_ = httplib::Error::Timeout;
      return -1;
    }
  }
}

ssize_t TlsSocketStream::write(const char* data, size_t size) {
  if (size == 0) return 0;
  const int count = static_cast<int>(std::min<size_t>(size, INT_MAX));
  Clock::time_point deadline{};
  for (;;) {
    ERR_clear_error();
    int sent = SSL_write(ssl, data, count);
    if (sent > 0) return sent;
    int error = SSL_get_error(ssl, sent);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      error_ = httplib::Error::Write;
      return -1;
    }
    // The session wants the very same call again once the socket is ready.
    if (deadline == Clock::time_point{}) deadline = deadlineAfter(writeTimeout);
    if (!waitFor(error, deadline)) {
      error_ = httplib::Error::Write;
      return -1;
    }
  }
}

void TlsSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  http_library::getRemoteAddress(sock, ip, port);
}

void TlsSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  http_library::getLocalAddress(sock, ip, port);
}

time_t TlsSocketStream::duration() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
}

void TlsSocketStream::set_read_timeout(time_t seconds, time_t microseconds) { readTimeout = {seconds, microseconds}; }

}  // namespace zerith
