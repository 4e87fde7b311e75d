// Strict decoding of a chunked message body (RFC 9112 7.1): chunk-size lines
// of 1*HEXDIG [chunk-ext] CRLF only, each chunk's data followed by CRLF, and
// the trailer section after the last chunk. Every framing error is found at
// the byte that makes it one, so that a reader never waits for more of a body
// that is already wrong; looser readers take "0x5", "+5" or "5zz" as some
// size and then disagree with the instance on where the body ends.
// Incremental: bytes are fed as they arrive, in any pieces, and the chunk data
// comes back as views into them. Pure; one decoder per body, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zerith {

// The largest chunk size taken: 15 hexadecimal digits.
inline constexpr std::uint64_t kMaxChunkSize = 0xFFFFFFFFFFFFFFFull;
// The longest chunk-size line (extensions included) and trailer section taken.
inline constexpr std::size_t kMaxChunkSizeLineBytes = 4096;
inline constexpr std::size_t kMaxTrailerBytes = 16 * 1024;

// Reads one chunk-size line a byte at a time.
class ChunkSizeLineReader {
 public:
  enum class Step { More, Complete, Invalid };

  Step take(char byte);
  // The chunk size, once the line is complete.
  std::uint64_t size() const { return value; }
  void reset() { *this = ChunkSizeLineReader(); }

 private:
  enum class Part {
    Size,         // hexadecimal digits
    Space,        // spaces or tabs before a ";"
    BeforeName,   // after ";", spaces or tabs before an extension's name
    Name,         // an extension's name
    NameSpace,    // spaces or tabs after a name, before "=" or ";"
    BeforeValue,  // after "=", spaces or tabs before the value
    TokenValue,   // a value written as a token
    QuotedValue,  // inside a quoted value
    QuotedPair,   // after a backslash inside a quoted value
    AfterQuoted,  // after the closing quote
    LineFeed,     // after the CR
  };
  Part part = Part::Size;
  bool anyDigit = false;
  std::uint64_t value = 0;
  std::size_t length = 0;
};

// What the start of `bytes` holds of a chunk-size line.
struct ChunkSizeScan {
  enum class State { Incomplete, Complete, Invalid };
  State state = State::Incomplete;
  std::uint64_t size = 0;  // when Complete
  std::size_t length = 0;  // when Complete: the line's bytes with its CRLF
};
ChunkSizeScan scanChunkSizeLine(std::string_view bytes);

class ChunkedDecoder {
 public:
  struct Piece {
    enum class Kind {
      Content,   // `content` holds chunk data
      NeedMore,  // the input is used up
      Done,      // the body has ended; the input now starts after it
      Invalid,   // not a chunked body; decoding ends
    };
    Kind kind = Kind::NeedMore;
    std::string_view content;  // a view into the input
  };

  // Decodes from the front of `input`, taking from it what it uses: chunk
  // data (the next piece of it), or the end of the input, of the body, or of
  // the decoding. Bytes after the body are never taken.
  Piece decode(std::string_view& input);

  // The most bytes that can be fed before the body might end: a reader that
  // reads no more than this at a time never reads into what follows the body.
  // 0 once done or invalid.
  std::uint64_t bytesWanted() const;

 private:
  enum class Part {
    SizeLine,
    Data,
    DataCarriageReturn,
    DataLineFeed,
    TrailerLineStart,  // a trailer field line, or the final CRLF
    TrailerName,
    TrailerValue,
    TrailerLineFeed,
    FinalLineFeed,
    Done,
    Invalid,
  };

  // Takes one byte of a line outside chunk data.
  void takeLineByte(char byte);
  void takeTrailerByte(char byte);

  Part part = Part::SizeLine;
  ChunkSizeLineReader sizeLine;
  std::uint64_t dataLeft = 0;
  std::size_t trailerBytes = 0;
};

}  // namespace zerith
