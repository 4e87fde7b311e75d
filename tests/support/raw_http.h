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

}  // namespace zerith::testing
