// Reads a chunked request body from a client stream with the strict decoder
// of chunked_decoder.h, in place of the HTTP library's lenient reader: a
// framing error ends the read at the byte that makes it one. Reads never go
// past the body, so a next request on the connection stays unread. Blocking;
// one call per body, on the thread that serves the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/http_library.h"

namespace zerith {

// Hands the body's content to `out` as it arrives; more than `maxBytes` of
// content is PayloadTooLarge. A framing error, a read that fails or ends
// early, or `out` returning false is an Error.
http_library::ReadResult readChunkedBody(httplib::Stream& stream, std::uint64_t maxBytes,
                                         const std::function<bool(const char*, std::size_t)>& out);

}  // namespace zerith
