// The HTTP library's declarations, and the few of its inner helpers that the
// gateway builds on but that the library declares only in its implementation.
// The implementation is compiled once, in http_library.cpp (see
// cmake/Dependencies.cmake); every other file includes this header or
// <httplib.h>, which holds the declarations alone.
//
// Thread-safety: as for the library's own functions; none keeps state.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace zerith::http_library {

enum class ReadResult { Success, PayloadTooLarge, Error };

// Read a message body from `stream` and hand its bytes to `out` as they
// arrive; more than `maxBytes` of content is PayloadTooLarge, and `out`
// returning false ends the read as an Error.
// A body of `length` bytes.
ReadResult readWithLength(httplib::Stream& stream, std::size_t length, std::size_t maxBytes,
                          const httplib::ContentReceiverWithProgress& out);
// A chunked body: `out` sees the chunks' content; trailers are read and dropped.
ReadResult readChunked(httplib::Stream& stream, std::size_t maxBytes, const httplib::ContentReceiverWithProgress& out);
// A body that ends when the peer closes.
ReadResult readUntilClose(httplib::Stream& stream, std::size_t maxBytes,
                          const httplib::ContentReceiverWithProgress& out);

// `n` in lower-case hexadecimal, as chunk sizes are written.
std::string toHex(std::size_t n);

// Whether `sock` becomes readable (writable) within the time; -1 on error.
ssize_t selectRead(socket_t sock, time_t seconds, time_t microseconds);
ssize_t selectWrite(socket_t sock, time_t seconds, time_t microseconds);
// Whether the peer of `sock` has not closed (nothing unread is consumed).
bool isSocketAlive(socket_t sock);
// The addresses of the two ends of `sock`.
void getRemoteAddress(socket_t sock, std::string& ip, int& port);
void getLocalAddress(socket_t sock, std::string& ip, int& port);

}  // namespace zerith::http_library
