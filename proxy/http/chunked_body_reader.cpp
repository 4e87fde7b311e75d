/*
 * Alternates between reading as much as the decoder allows and draining what it decodes, so line
 * bytes are read singly and chunk data up to 16 KiB at once.
 */
#include "proxy/http/chunked_body_reader.h"

#include <algorithm>
#include <string_view>

#include "proxy/http/chunked_decoder.h"

namespace zerith {

http_library::ReadResult readChunkedBody(httplib::Stream& stream, std::uint64_t maxBytes,
                                         const std::function<bool(const char*, std::size_t)>& out) {
  using http_library::ReadResult;
  ChunkedDecoder decoder;
  std::uint64_t contentBytes = 0;
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(decoder.bytesWanted(), sizeof buffer));
    ssize_t received = stream.read(buffer, wanted);
    if (received <= 0) return ReadResult::Error;
    std::string_view input(buffer, static_cast<std::size_t>(received));
    for (;;) {
      ChunkedDecoder::Piece piece = decoder.decode(input);
      switch (piece.kind) {
        case ChunkedDecoder::Piece::Kind::Content:
          contentBytes += piece.content.size();
          // The piece that crosses the limit is withheld, but earlier ones have gone out: with a
          // limit of 10 and two 6-byte pieces, `out` has had 6 bytes when the total of 12 fails.
          if (contentBytes > maxBytes) return ReadResult::PayloadTooLarge;
          if (!out(piece.content.data(), piece.content.size())) return ReadResult::Error;
          continue;
        case ChunkedDecoder::Piece::Kind::Done:
          return ReadResult::Success;
        case ChunkedDecoder::Piece::Kind::Invalid:
          return ReadResult::Error;
        case ChunkedDecoder::Piece::Kind::NeedMore:
          break;
      }
      // The break above leaves only the switch; this one goes back to the stream for more.
      break;
    }
  }
}

}  // namespace zerith
