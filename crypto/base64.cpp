/*
 * Converts bytes to padded Base64 text and back, appending to the caller's buffer. The alphabet
 * maps six bits to a character; a 256-entry inverse, built from it at compile time, maps a
 * character to its value or to a mark above 63. Encoding sizes its output exactly, while decoding
 * reserves the most it could need and trims the rest.
 */
#include "crypto/base64.h"

#include <array>

namespace zerith {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both marks are at least 64, so OR-ing a group's four values reveals either one, and kPadding is
// the lower, so `>= kPadding` matches both.
constexpr unsigned char kPadding = 254;
constexpr unsigned char kInvalid = 255;

constexpr std::array<unsigned char, 256> makeDecodeTable() {
  std::array<unsigned char, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (unsigned char value = 0; value < 64; ++value) table[static_cast<unsigned char>(kAlphabet[value])] = value;
  table[static_cast<unsigned char>('=')] = kPadding;
  return table;
}

constexpr std::array<unsigned char, 256> kDecodeTable = makeDecodeTable();

}  // namespace

// Both operations size the output once and write through a pointer: a
// character-by-character append costs more than the cipher on short tokens.

void base64Encode(const unsigned char* data, std::size_t length, std::string& out) {
  // With no input `data` is never read, so it may be null.
  if (length == 0) return;
  const std::size_t start = out.size();
  // Rounds up to whole groups: 1 to 3 bytes take 4 characters, 4 bytes take 8. The resize may move
  // the buffer, so `data` must not point into `out`.
  out.resize(start + 4 * ((length + 2) / 3));
  char* text = &out[start];
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // "Man" is 77, 97, 110, giving the values 19, 22, 5, 46 and the text "TWFu".
    const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    *text++ = kAlphabet[b0 >> 2];
    *text++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *text++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *text++ = kAlphabet[b2 & 63];
  }
  // One byte left over fills two characters, the spare low bits zero: "M" gives "TQ==". Two bytes
  // fill three: "Ma" gives "TWE=".
  if (length - i == 1) {
    const unsigned b0 = data[i];
    *text++ = kAlphabet[b0 >> 2];
    *text++ = kAlphabet[(b0 & 3) << 4];
    *text++ = '=';
    *text++ = '=';
  } else if (length - i == 2) {
    const unsigned b0 = data[i], b1 = data[i + 1];
    *text++ = kAlphabet[b0 >> 2];
    *text++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *text++ = kAlphabet[(b1 & 15) << 2];
    *text++ = '=';
  }
}

void base64Decode(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  // A length that is not a multiple of four appends nothing at all, not even the complete groups.
  if (length == 0 || length % 4 != 0) return;
  const std::size_t start = out.size();
  out.resize(start + 3 * (length / 4));
  unsigned char* bytes = out.data() + start;
  for (std::size_t i = 0; i < length; i += 4) {
    const unsigned char c0 = kDecodeTable[static_cast<unsigned char>(text[i])];
    const unsigned char c1 = kDecodeTable[static_cast<unsigned char>(text[i + 1])];
    const unsigned char c2 = kDecodeTable[static_cast<unsigned char>(text[i + 2])];
    const unsigned char c3 = kDecodeTable[static_cast<unsigned char>(text[i + 3])];
    // Only a group holding padding or an invalid character needs the checks;
    // a malformed one ends decoding for good and earlier groups stay.
    if ((c0 | c1 | c2 | c3) >= 64) {
      const bool lastGroup = i + 4 == length;
      // Within a group, padding may stand only in the last two places and an invalid character in
      // none.
      if (c1 >= kPadding || c0 >= kPadding || c2 == kInvalid || c3 == kInvalid) break;
      if (c2 == kPadding && c3 != kPadding) break;
      if (c3 == kPadding && c2 != kPadding && !lastGroup) break;
    }
    *bytes++ = static_cast<unsigned char>((c0 << 2) | (c1 >> 4));
    // "TQ==" ends here after one byte: (19 << 2) | (16 >> 4) = 77.
    if (c2 == kPadding) continue;
    *bytes++ = static_cast<unsigned char>(((c1 & 15) << 4) | (c2 >> 2));
    if (c3 == kPadding) continue;
    *bytes++ = static_cast<unsigned char>(((c2 & 3) << 6) | c3);
  }
  // Drops the reserved bytes that padding or an early stop left unwritten.
  out.resize(static_cast<std::size_t>(bytes - out.data()));
}

}  // namespace zerith
