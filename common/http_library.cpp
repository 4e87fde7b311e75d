// The HTTP library's implementation, split off its header at configure time,
// compiled here once, beside the helpers of http_library.h that need its
// inner parts.
#include "common/http_library.h"

#include <httplib.cc>

namespace zerith::http_library {

namespace {

// Keeps the library's inner result type out of the gateway's interface. Only an oversized body is
// told apart from other failures; whatever else the library reports becomes Error.
ReadResult resultOf(httplib::detail::ReadContentResult result) {
  switch (result) {
    case httplib::detail::ReadContentResult::Success:
      return ReadResult::Success;
    case httplib::detail::ReadContentResult::PayloadTooLarge:
      return ReadResult::PayloadTooLarge;
    default:
      return ReadResult::Error;
  }
}

}  // namespace

ReadResult readWithLength(httplib::Stream& stream, std::size_t length, std::size_t maxBytes,
                          const httplib::ContentReceiverWithProgress& out) {
  // The null argument means no progress callback. `maxBytes` comes last in this library call but
  // before `out` in the two below.
  return resultOf(httplib::detail::read_content_with_length(stream, length, nullptr, out, maxBytes));
}

ReadResult readChunked(httplib::Stream& stream, std::size_t maxBytes, const httplib::ContentReceiverWithProgress& out) {
  // The library stores trailers in a request object. This local one takes them and is discarded on
  // return, so they never reach the caller's request.
  httplib::Request trailersSink;
  return resultOf(httplib::detail::read_content_chunked(stream, trailersSink, maxBytes, out));
}

// With neither a length nor chunk framing to go by, the peer's close marks the end, and `maxBytes`
// is the only size bound passed on.
ReadResult readUntilClose(httplib::Stream& stream, std::size_t maxBytes,
                          const httplib::ContentReceiverWithProgress& out) {
  return resultOf(httplib::detail::read_content_without_length(stream, maxBytes, out));
}

// For example, 26 gives "1a", without a prefix or padding.
std::string toHex(std::size_t n) { return httplib::detail::from_i_to_hex(n); }

// The wait is the sum of both parts: half a second is 0 seconds and 500000 microseconds.
ssize_t selectRead(socket_t sock, time_t seconds, time_t microseconds) {
  return httplib::detail::select_read(sock, seconds, microseconds);
}

ssize_t selectWrite(socket_t sock, time_t seconds, time_t microseconds) {
  return httplib::detail::select_write(sock, seconds, microseconds);
}

bool isSocketAlive(socket_t sock) { return httplib::detail::is_socket_alive(sock); }

void getRemoteAddress(socket_t sock, std::string& ip, int& port) {
  httplib::detail::get_remote_ip_and_port(sock, ip, port);
}

void getLocalAddress(socket_t sock, std::string& ip, int& port) {
  httplib::detail::get_local_ip_and_port(sock, ip, port);
}

}  // namespace zerith::http_library
