#include "crypto/base64.h"

#include <array>

namespace zerith {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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

void base64Encode(const unsigned char* data, std::size_t length, std::string& out) {
  if (length == 0) return;
  out.reserve(out.size() + 4 * ((length + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 63];
  }
  if (length - i == 1) {
    unsigned b0 = data[i];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[(b0 & 3) << 4];
    out += "==";
  } else if (length - i == 2) {
    unsigned b0 = data[i], b1 = data[i + 1];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[(b1 & 15) << 2];
    out += '=';
  }
}

void base64Decode(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  if (length == 0 || length % 4 != 0) return;
  out.reserve(out.size() + 3 * (length / 4));
  for (std::size_t i = 0; i < length; i += 4) {
    unsigned char c0 = kDecodeTable[static_cast<unsigned char>(text[i])];
    unsigned char c1 = kDecodeTable[static_cast<unsigned char>(text[i + 1])];
    unsigned char c2 = kDecodeTable[static_cast<unsigned char>(text[i + 2])];
    unsigned char c3 = kDecodeTable[static_cast<unsigned char>(text[i + 3])];
    bool lastGroup = i + 4 == length;
    if (c1 >= kPadding || c0 >= kPadding || c2 == kInvalid || c3 == kInvalid) return;
    if (c2 == kPadding && c3 != kPadding) return;
    if (c3 == kPadding && c2 != kPadding && !lastGroup) return;

    out.push_back(static_cast<unsigned char>((c0 << 2) | (c1 >> 4)));
    if (c2 == kPadding) continue;
    out.push_back(static_cast<unsigned char>(((c1 & 15) << 4) | (c2 >> 2)));
    if (c3 == kPadding) continue;
    out.push_back(static_cast<unsigned char>(((c2 & 3) << 6) | c3));
  }
}

}  // namespace zerith
