/*
 * Turns a chunked body into content views with two nested state machines: ChunkedDecoder::decode
 * hands over chunk data in bulk and feeds the remaining bytes singly to takeLineByte, which uses
 * ChunkSizeLineReader for size lines and takeTrailerByte after the last chunk. Progress sits in
 * the members, so input may be split between any two bytes. A finished size line sets `dataLeft`,
 * which says how many bytes pass as data before line bytes resume; a size of zero leads to the
 * trailer.
 */
#include "proxy/http/chunked_decoder.h"

#include <algorithm>

#include "proxy/http/request_head.h"

namespace zerith {

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool isTokenCharacter(char c) { return isToken(std::string_view(&c, 1)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isObsText(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool isVisible(char c) { return (c >= 0x21 && c <= 0x7E) || isObsText(c); }

// qdtext of RFC 9110 5.6.4: any visible byte but '"' and '\', or a space.
bool isQuotedText(char c) { return isSpaceOrTab(c) || (isVisible(c) && c != '"' && c != '\\'); }

}  // namespace

ChunkSizeLineReader::Step ChunkSizeLineReader::take(char c) {
  // CR and LF count too. This also bounds runs of leading zeros, which the value check below lets
  // through; byte 4097 fails.
  if (++length > kMaxChunkSizeLineBytes) return Step::Invalid;
  // Where a line may end: after the size, a name or a value.
  auto endOrNextExtension = [this](char byte, Part onSpace) {
    if (byte == '\r') {
      part = Part::LineFeed;
    } else if (byte == ';') {
      part = Part::BeforeName;
    } else if (isSpaceOrTab(byte)) {
      part = onSpace;
    } else {
      return Step::Invalid;
    }
    return Step::More;
  };
  switch (part) {
    case Part::Size: {
      int digit = hexValue(c);
      if (digit >= 0) {
        // Tested before multiplying, so a value of at most 14 hex digits grows to at most 15 and
        // cannot overflow. "1A" becomes 1, then 1 * 16 + 10 = 26.
        if (value > (kMaxChunkSize >> 4)) return Step::Invalid;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        anyDigit = true;
        return Step::More;
      }
      // Tells a missing size from a real zero, which would end the chunks.
      if (!anyDigit) return Step::Invalid;
      return endOrNextExtension(c, Part::Space);
    }
    case Part::Space:
      if (isSpaceOrTab(c)) return Step::More;
      // Blanks must lead to an extension: "5 ;a" passes, but "5 " followed by CR does not.
      if (c != ';') return Step::Invalid;
      part = Part::BeforeName;
      return Step::More;
    case Part::BeforeName:
      if (isSpaceOrTab(c)) return Step::More;
      if (!isTokenCharacter(c)) return Step::Invalid;
      part = Part::Name;
      return Step::More;
    case Part::Name:
      if (isTokenCharacter(c)) return Step::More;
      if (c == '=') {
        part = Part::BeforeValue;
        return Step::More;
      }
      // Blanks after a name get their own state because "=" may still follow, as in "a = b"; after
      // a value only ";" may.
      return endOrNextExtension(c, Part::NameSpace);
    case Part::NameSpace:
      if (isSpaceOrTab(c)) return Step::More;
      if (c == '=') {
        part = Part::BeforeValue;
      } else if (c == ';') {
        part = Part::BeforeName;
      } else {
        return Step::Invalid;
      }
      return Step::More;
    case Part::BeforeValue:
      if (isSpaceOrTab(c)) return Step::More;
      if (c == '"') {
        part = Part::QuotedValue;
      } else if (isTokenCharacter(c)) {
        part = Part::TokenValue;
      } else {
        return Step::Invalid;
      }
      return Step::More;
    case Part::TokenValue:
      if (isTokenCharacter(c)) return Step::More;
      return endOrNextExtension(c, Part::Space);
    case Part::QuotedValue:
      if (c == '"') {
        part = Part::AfterQuoted;
      } else if (c == '\\') {
        part = Part::QuotedPair;
      } else if (!isQuotedText(c)) {
        return Step::Invalid;
      }
      return Step::More;
    case Part::QuotedPair:
      // A backslash does not let control bytes in: an escaped CR still fails, so a line cannot end
      // inside quotes.
      if (!isSpaceOrTab(c) && !isVisible(c)) return Step::Invalid;
      part = Part::QuotedValue;
      return Step::More;
    case Part::AfterQuoted:
      return endOrNextExtension(c, Part::Space);
    case Part::LineFeed:
      return c == '\n' ? Step::Complete : Step::Invalid;
  }
  return Step::Invalid;
}

ChunkSizeScan scanChunkSizeLine(std::string_view bytes) {
  ChunkSizeLineReader reader;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    switch (reader.take(bytes[at])) {
      case ChunkSizeLineReader::Step::More:
        break;
      case ChunkSizeLineReader::Step::Complete:
        // For "1A\r\nxyz" the line feed at index 3 gives size 26 and length 4.
        return {ChunkSizeScan::State::Complete, reader.size(), at + 1};
      case ChunkSizeLineReader::Step::Invalid:
        return {ChunkSizeScan::State::Invalid, 0, 0};
    }
  }
  return {};
}

ChunkedDecoder::Piece ChunkedDecoder::decode(std::string_view& input) {
  using Kind = Piece::Kind;
  while (!input.empty()) {
    if (part == Part::Done) return {Kind::Done, {}};
    if (part == Part::Invalid) return {Kind::Invalid, {}};
    if (part == Part::Data) {
      // Both operands are above zero here, so each Content piece has at least one byte and a
      // caller's loop moves forward.
      std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft, input.size()));
      std::string_view content = input.substr(0, count);
      input.remove_prefix(count);
      dataLeft -= count;
      if (dataLeft == 0) part = Part::DataCarriageReturn;
      return {Kind::Content, content};
    }
    takeLineByte(input.front());
    input.remove_prefix(1);
  }
  // The last input byte may have ended or broken the body; saying so now spares the caller a read
  // when bytesWanted is already 0.
  if (part == Part::Done) return {Kind::Done, {}};
  if (part == Part::Invalid) return {Kind::Invalid, {}};
  return {Kind::NeedMore, {}};
}

std::uint64_t ChunkedDecoder::bytesWanted() const {
  switch (part) {
    case Part::Data:
      return dataLeft;
    case Part::Done:
    case Part::Invalid:
      return 0;
    default:
      // The next byte may be the final line feed, so a larger read could take in the start of what
      // follows the body.
      return 1;
  }
}

void ChunkedDecoder::takeLineByte(char c) {
  switch (part) {
    case Part::SizeLine:
      switch (sizeLine.take(c)) {
        case ChunkSizeLineReader::Step::More:
          return;
        case ChunkSizeLineReader::Step::Invalid:
          part = Part::Invalid;
          return;
        case ChunkSizeLineReader::Step::Complete:
          // The size must be read before reset() clears it, and the reset must come before the
          // next size line, since the reader stays in its last state.
          dataLeft = sizeLine.size();
          part = dataLeft > 0 ? Part::Data : Part::TrailerLineStart;
          sizeLine.reset();
          return;
      }
      return;
    case Part::DataCarriageReturn:
      part = c == '\r' ? Part::DataLineFeed : Part::Invalid;
      return;
    case Part::DataLineFeed:
      part = c == '\n' ? Part::SizeLine : Part::Invalid;
      return;
    default:
      takeTrailerByte(c);
  }
}

// trailer-section = *( field-line CRLF ) CRLF, each field line a name of
// token characters, ":" and a value of visible characters, spaces and tabs.
// The fields are read and dropped: none is passed on.
void ChunkedDecoder::takeTrailerByte(char c) {
  // One budget covers the whole section, final CRLF included, so many short fields count like one
  // long one.
  if (++trailerBytes > kMaxTrailerBytes) {
    part = Part::Invalid;
    return;
  }
  switch (part) {
    case Part::TrailerLineStart:
      if (c == '\r') {
        part = Part::FinalLineFeed;
      } else {
        // Requiring a name character here rejects both an empty name and a folded line that starts
        // with a space.
        part = isTokenCharacter(c) ? Part::TrailerName : Part::Invalid;
      }
      return;
    case Part::TrailerName:
      if (c == ':') {
        part = Part::TrailerValue;
      } else if (!isTokenCharacter(c)) {
        part = Part::Invalid;
      }
      return;
    case Part::TrailerValue:
      if (c == '\r') {
        part = Part::TrailerLineFeed;
      } else if (!isSpaceOrTab(c) && !isVisible(c)) {
        part = Part::Invalid;
      }
      return;
    case Part::TrailerLineFeed:
      part = c == '\n' ? Part::TrailerLineStart : Part::Invalid;
      return;
    case Part::FinalLineFeed:
      part = c == '\n' ? Part::Done : Part::Invalid;
      return;
    default:
      part = Part::Invalid;
  }
}

}  // namespace zerith
