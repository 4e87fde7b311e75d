// Feeds arbitrary bytes to the head scanner, the line splitter, the request
// line and framing checks, and the bytes after a head to the chunked body
// decoder. A complete head must end in an empty line within the input and
// hold no lone CR or LF; every header line found must lie inside the head,
// with a non-empty name without a colon and a value without surrounding
// spaces or tabs; a target found must lie inside the start line, and a strict
// request line has one. The decoder, fed the body in pieces no larger than it
// asks for, never gives more content than it was fed, never takes a byte
// after the body's end, and gives what a one-piece feed gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "proxy/http/chunked_decoder.h"
#include "proxy/http/request_head.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

struct Decoded {
  zerith::ChunkedDecoder::Piece::Kind end = zerith::ChunkedDecoder::Piece::Kind::NeedMore;
  std::string content;
  std::size_t taken = 0;
};

// Decodes `body` in pieces of at most `pieceBytes` (0: as it comes).
Decoded decode(std::string_view body, std::size_t pieceBytes) {
  using zerith::ChunkedDecoder;
  ChunkedDecoder decoder;
  Decoded decoded;
  while (decoded.taken < body.size() && decoded.end == ChunkedDecoder::Piece::Kind::NeedMore) {
    std::size_t size = body.size() - decoded.taken;
    if (pieceBytes > 0) size = std::min<std::uint64_t>({size, pieceBytes, decoder.bytesWanted()});
    std::string_view input = body.substr(decoded.taken, size);
    for (;;) {
      ChunkedDecoder::Piece piece = decoder.decode(input);
      if (piece.kind != ChunkedDecoder::Piece::Kind::Content) {
        decoded.end = piece.kind;
        break;
      }
      FUZZ_CHECK(!piece.content.empty() && inside(piece.content, body));
      decoded.content.append(piece.content);
    }
    decoded.taken += size - input.size();
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zerith;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeadScan scan = scanHead(bytes);
  if (scan.state != HeadScan::State::Complete) return 0;
  FUZZ_CHECK(scan.length >= 4 && scan.length <= size);
  std::string_view head = bytes.substr(0, scan.length);
  FUZZ_CHECK(head.substr(head.size() - 4) == "\r\n\r\n");
  for (std::size_t at = 0; at < head.size(); ++at) {
    if (head[at] == '\r') FUZZ_CHECK(at + 1 < head.size() && head[at + 1] == '\n');
    if (head[at] == '\n') FUZZ_CHECK(at > 0 && head[at - 1] == '\r');
  }
  std::string_view start = startLine(head);
  FUZZ_CHECK(inside(start, head) && start.find("\r\n") == std::string_view::npos);
  std::string_view target = requestTarget(start);
  FUZZ_CHECK(inside(target, start) && target.find(' ') == std::string_view::npos);
  if (isWireSafeTarget(target)) FUZZ_CHECK(!target.empty());
  if (isStrictRequestLine(start)) FUZZ_CHECK(isWireSafeTarget(target) && isToken(start.substr(0, start.find(' '))));
  const std::vector<HeaderLine> lines = headerLines(head);
  for (bool http10 : {false, true}) {
    BodyFraming framing = requestBodyFraming(lines, http10);
    FUZZ_CHECK((framing.kind == BodyFraming::Kind::Length) == (framing.length > 0));
    if (http10) FUZZ_CHECK(framing.kind != BodyFraming::Kind::Chunked);
  }
  for (std::string_view option : connectionOptions(lines)) FUZZ_CHECK(!option.empty() && inside(option, head));

  const std::string_view body = bytes.substr(scan.length);
  const Decoded whole = decode(body, 0);
  FUZZ_CHECK(whole.content.size() <= whole.taken && whole.taken <= body.size());
  for (std::size_t pieceBytes : {std::size_t{1}, std::size_t{7}}) {
    const Decoded pieces = decode(body, pieceBytes);
    FUZZ_CHECK(pieces.end == whole.end && pieces.content == whole.content);
    if (whole.end == ChunkedDecoder::Piece::Kind::Done) FUZZ_CHECK(pieces.taken == whole.taken);
  }
  for (const HeaderLine& line : lines) {
    FUZZ_CHECK(inside(line.name, head) && inside(line.value, head));
    FUZZ_CHECK(!line.name.empty() && line.name.find(':') == std::string_view::npos);
    FUZZ_CHECK(line.name.find("\r\n") == std::string_view::npos && line.value.find("\r\n") == std::string_view::npos);
    if (!line.value.empty()) {
      FUZZ_CHECK(line.value.front() != ' ' && line.value.front() != '\t');
      FUZZ_CHECK(line.value.back() != ' ' && line.value.back() != '\t');
    }
  }
  return 0;
}
