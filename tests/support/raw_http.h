// Sends bytes as they are over a plain TCP connection and collects the answer,
// for requests that an HTTP client library would not write (odd methods,
// broken framing, duplicate headers).
#pragma once

#include <chrono>
#include <string>

namespace zerith::testing {

// Writes `request`, then reads until the peer closes the connection or
// `timeout` passes, and returns everything read.
std::string sendRawRequest(const std::string& host, int port, const std::string& request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The status code of the first status line in `answer`, or -1.
int statusOf(const std::string& answer);

// A plain TCP client connection for requests sent in steps (a head, then a
// body once the peer has answered something). Throws std::runtime_error when
// it cannot connect. One owner; closes on destruction.
class RawConnection {
 public:
  RawConnection(const std::string& host, int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads until `text` is in `received` (true), or the peer closes (then
  // `closed` is set) or `timeout` passes (false).
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout);

  std::string received;
  bool closed = false;

 private:
  int fd;
};

}  // namespace zerith::testing
