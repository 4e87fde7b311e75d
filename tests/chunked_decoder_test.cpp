/*
 * Checks the chunked body parser at two levels: the scanner for a single chunk-size line, then the
 * decoder that turns whole bodies into content. Tables of inputs drive both, and each body runs
 * through a fresh decoder several times, cut into pieces of different sizes, so the outcome must
 * not depend on where reads split. The decoder consumes from the front of the caller's view, so
 * whatever is left there shows exactly where it stopped.
 */
#include "proxy/http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace zerith {
namespace {

TEST(ChunkedDecoderTest, ChunkSizeLinesOfTheStrictFormOnly) {
  using State = ChunkSizeScan::State;
  struct Case {
    std::string bytes;
    State state;
    std::uint64_t size;
    // Counts the size line with its extensions and CRLF but nothing after it: "1aF\r\nbody" gives
    // 5. Rows that are not Complete expect 0 here and in `size`.
    std::size_t length;
  };
  // The last row has no line end and goes two bytes over kMaxChunkSizeLineBytes, so endless
  // extensions must end as Invalid rather than stay Incomplete.
  const Case cases[] = {
      {"5\r\n", State::Complete, 5, 3},
      {"0\r\n", State::Complete, 0, 3},
      {"1aF\r\nbody", State::Complete, 0x1af, 5},
      {"00000000000000000005\r\n", State::Complete, 5, 22},  // leading zeros add nothing
      {"fffffffffffffff\r\n", State::Complete, kMaxChunkSize, 17},
      {"5;name\r\n", State::Complete, 5, 8},
      {"5 ; name = value ;other\r\n", State::Complete, 5, 25},
      {"5;name=\"quoted; \\\" value\"\r\n", State::Complete, 5, 27},
      {"5\t;a=b\r\n", State::Complete, 5, 8},
      // Not there yet, and nothing wrong so far.
      {"", State::Incomplete, 0, 0},
      {"5", State::Incomplete, 0, 0},
      {"5\r", State::Incomplete, 0, 0},
      {"5;name=\"open", State::Incomplete, 0, 0},
      {"5 ", State::Incomplete, 0, 0},
      // Wrong at the byte that makes it so, without waiting for the line end.
      {"0x5", State::Invalid, 0, 0},
      {"+5", State::Invalid, 0, 0},
      {"-5", State::Invalid, 0, 0},
      {" 5", State::Invalid, 0, 0},
      {"5zz", State::Invalid, 0, 0},
      {"5\n", State::Invalid, 0, 0},
      {"5\r5", State::Invalid, 0, 0},
      {"\r\n", State::Invalid, 0, 0},
      {"5 \r\n", State::Invalid, 0, 0},
      {"5 5", State::Invalid, 0, 0},
      {"5;", State::Incomplete, 0, 0},
      {"5;\r\n", State::Invalid, 0, 0},
      {"5;=x\r\n", State::Invalid, 0, 0},
      {"5;a=\r\n", State::Invalid, 0, 0},
      {"5;a=b c\r\n", State::Invalid, 0, 0},
      {"5;a=\"\x01\"\r\n", State::Invalid, 0, 0},
      {"1000000000000000", State::Invalid, 0, 0},  // 16 digits: more than 15 overflow
      {"ffffffffffffffff0", State::Invalid, 0, 0},
      {"5;" + std::string(kMaxChunkSizeLineBytes, 'a'), State::Invalid, 0, 0},
  };
  for (const Case& c : cases) {
    ChunkSizeScan scan = scanChunkSizeLine(c.bytes);
    EXPECT_EQ(scan.state, c.state) << c.bytes;
    EXPECT_EQ(scan.size, c.size) << c.bytes;
    EXPECT_EQ(scan.length, c.length) << c.bytes;
  }
}

struct Decoded {
  // Stays NeedMore when the input runs out before the decoder reports Done or Invalid.
  ChunkedDecoder::Piece::Kind end = ChunkedDecoder::Piece::Kind::NeedMore;
  std::string content;
  std::size_t taken = 0;  // input bytes the decoder took
};

// Feeds `body` in pieces of `pieceBytes`, each no larger than the decoder
// wants, until it ends or the input runs out.
Decoded decodeInPieces(const std::string& body, std::size_t pieceBytes) {
  ChunkedDecoder decoder;
  Decoded decoded;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t size = std::min<std::uint64_t>({pieceBytes, decoder.bytesWanted(), body.size() - at});
    // A decoder that wants nothing while input remains would otherwise keep this loop spinning
    // without progress.
    if (size == 0) break;
    std::string_view input(body.data() + at, size);
    // One input can yield several pieces, so decode() is called again on the same view until it
    // returns something other than content.
    for (;;) {
      ChunkedDecoder::Piece piece = decoder.decode(input);
      if (piece.kind != ChunkedDecoder::Piece::Kind::Content) {
        decoded.end = piece.kind;
        break;
      }
      decoded.content.append(piece.content);
    }
    // decode() shortens `input` by what it took. With 3 bytes offered and 1 left over, `at` moves
    // by 2 and the leftover byte is offered again.
    at += size - input.size();
    if (decoded.end != ChunkedDecoder::Piece::Kind::NeedMore) break;
  }
  decoded.taken = at;
  return decoded;
}

TEST(ChunkedDecoderTest, BodiesInAnyPiecesEndWhereTheirFramingSays) {
  using Kind = ChunkedDecoder::Piece::Kind;
  struct Case {
    const char* name;
    std::string body;
    Kind end;
    std::string content;  // when Done
  };
  // A pipelined request behind the body: taking even one byte too many would make the remainder
  // differ from it.
  const std::string next = "POST /next HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n" + next, Kind::Done, "hello world"},
      {"empty body", "0\r\n\r\n" + next, Kind::Done, ""},
      {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other:\r\n\r\n" + next, Kind::Done, "abc"},
      {"cut short", "5\r\nhel", Kind::NeedMore, ""},
      {"no final CRLF", "0\r\n", Kind::NeedMore, ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", Kind::Invalid, ""},
      {"bare LF after data", "2\r\nab\n0\r\n\r\n", Kind::Invalid, ""},
      {"bad second size", "2\r\nab\r\n0x1\r\na\r\n0\r\n\r\n", Kind::Invalid, ""},
      {"trailer without colon", "0\r\nX-Sum\r\n\r\n", Kind::Invalid, ""},
      {"trailer with bare LF", "0\r\nX-Sum: 1\n\r\n", Kind::Invalid, ""},
      {"obs-fold in trailer", "0\r\n X: 1\r\n\r\n", Kind::Invalid, ""},
      {"endless trailers", "0\r\n" + std::string(kMaxTrailerBytes + 1, 'a'), Kind::Invalid, ""},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split every CRLF and size line across calls, so the decoder has to carry
    // its state between them. At 4096, bytesWanted() is what limits the short bodies.
    for (std::size_t pieceBytes : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(pieceBytes));
      Decoded decoded = decodeInPieces(c.body, pieceBytes);
      EXPECT_EQ(decoded.end, c.end);
      // Content is compared for finished bodies only, since a body that later proves invalid or
      // cut short may already have given some out.
      if (c.end == Kind::Done) {
        EXPECT_EQ(decoded.content, c.content);
        // What follows the body is never taken, nor wanted.
        EXPECT_EQ(c.body.substr(decoded.taken), next);
      }
    }
  }
}

// Unlike decodeInPieces, this ignores bytesWanted() and offers everything at once, bytes beyond
// the body included. The decoder itself must stop at the final CRLF.
TEST(ChunkedDecoderTest, OneFeedCarriesDataAndFramingTogether) {
  ChunkedDecoder decoder;
  std::string_view input = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nrest";
  std::string content;
  ChunkedDecoder::Piece piece;
  while ((piece = decoder.decode(input)).kind == ChunkedDecoder::Piece::Kind::Content) content.append(piece.content);
  EXPECT_EQ(piece.kind, ChunkedDecoder::Piece::Kind::Done);
  EXPECT_EQ(content, "abcde");
  EXPECT_EQ(input, "rest");
  // Zero after Done tells a caller that sizes its reads by bytesWanted() to read no further for
  // this body.
  EXPECT_EQ(decoder.bytesWanted(), 0u);
}

}  // namespace
}  // namespace zerith
