/*
 * Tests base64Encode and base64Decode against a table of texts and bytes, on output that already
 * holds data, and on random bytes sent through both. Two helpers wrap the pointer-and-length calls
 * so that the tests can work with strings. Malformed text is judged only by the bytes that come
 * out, so the table lists exactly what is kept of each broken input.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zerith {
namespace {

std::string encode(const std::string& bytes) {
  std::string text;
  base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text);
  return text;
}

std::string decode(const std::string& text) {
  std::vector<unsigned char> bytes;
  base64Decode(text.data(), text.size(), bytes);
  return std::string(bytes.begin(), bytes.end());
}

struct Base64Case {
  const char* what;
  std::string text;
  std::string bytes;  // what `text` decodes to
  bool canonical;     // `bytes` also encodes to exactly `text`
};

// A text whose length is not a multiple of four decodes to nothing. Otherwise the groups before a
// broken one are kept: "YWJj!!!!" gives "abc". Double padding may stand before the last group, but
// single padding there ends the decoding. In "YR==" the R is 17, binary 010001: its first two bits
// complete the byte "a" and the other four are dropped. Encoding "a" gives "YQ==", so that case is
// not canonical.
const Base64Case kCases[] = {
    {"empty", "", "", true},
    {"one byte", "Zg==", "f", true},
    {"two bytes", "Zm8=", "fo", true},
    {"three bytes", "Zm9v", "foo", true},
    {"four bytes", "Zm9vYg==", "foob", true},
    {"five bytes", "Zm9vYmE=", "fooba", true},
    {"six bytes", "Zm9vYmFy", "foobar", true},
    {"the last two alphabet characters", "+/8=", "\xfb\xff", true},
    {"zero bytes", "AAAA", std::string(3, '\0'), true},
    {"bytes above 127", "////", "\xff\xff\xff", true},
    {"every alphabet character", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     std::string(
         "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3"
         "\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
         48),
     true},
    {"two characters", "YQ", "", false},
    {"three characters", "YWJ", "", false},
    {"nine characters", "YWJj YWJj", "", false},
    {"trailing line break", "YWJj\n", "", false},
    {"line break between groups", "YWJj\nYWJj", "", false},
    {"padding in the third place only", "YW=j", "", false},
    {"padding in the first place", "=QWE", "", false},
    {"padding in the second place", "Y=QE", "", false},
    {"padding only", "====", "", false},
    {"invalid third character", "YW!j", "", false},
    {"invalid fourth character", "YWJ!", "", false},
    {"NUL inside a group", std::string("YW\0j", 4), "", false},
    {"single padding before the last group", "YWI=YWJj", "", false},
    {"double padding before the last group", "YQ==YWJj", "aabc", false},
    {"double padding, then single padding last", "YQ==YWI=", "aab", false},
    {"invalid second group keeps the first", "YWJj!!!!", "abc", false},
    {"bytes above 127 in the text", "YWJj\xc3\xa9YQ", "abc", false},
    {"surplus bits after double padding", "YR==", "a", false},
    {"surplus bits after single padding", "YWK=", "ab", false},
    {"URL-safe '-' stops decoding", "YWJjYW-_", "abc", false},
    {"URL-safe '_' stops decoding", "____YWJj", "", false},
};

TEST(Base64Test, CaseTable) {
  for (const Base64Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.text), c.bytes);
    if (c.canonical) {
      EXPECT_EQ(encode(c.bytes), c.text);
    }
  }
}

TEST(Base64Test, BothOperationsAppendToTheCallersOutput) {
  std::string text = "kept:";
  base64Encode(reinterpret_cast<const unsigned char*>("ab"), 2, text);
  EXPECT_EQ(text, "kept:YWI=");

  std::vector<unsigned char> bytes{'x'};
  base64Decode("YWJj", 4, bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xabc");
  base64Decode("YWJ", 3, bytes);  // malformed: nothing appended, nothing removed
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xabc");
}

TEST(Base64Test, RandomBytesOfEveryLengthRoundTrip) {
  // The fixed seed lets a failure be repeated with the same standard library.
  std::mt19937 random(20240611);
  // The distribution draws int because the standard does not allow it to be used with character
  // types.
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= 100; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string bytes(length, '\0');
      for (char& b : bytes) b = static_cast<char>(byte(random));
      std::string text = encode(bytes);
      ASSERT_EQ(text.size(), 4 * ((length + 2) / 3)) << "length " << length;
      ASSERT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos);
      // A length of 4 leaves remainder 1, so (3 - 1) % 3 = 2 padding signs. The outer % 3 turns
      // the 3 of a length divisible by three into 0.
      const std::size_t padding = (3 - length % 3) % 3;
      ASSERT_EQ(text.find('='), padding == 0 ? std::string::npos : text.size() - padding) << "length " << length;
      ASSERT_EQ(decode(text), bytes) << "length " << length;
    }
  }
}

}  // namespace
}  // namespace zerith
