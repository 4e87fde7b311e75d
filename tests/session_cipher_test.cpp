/*
 * Checks how tokens are sealed into Base64 text and opened again, treating the sealed value as
 * bytes in a fixed layout: a 12-byte IV that starts with the sealing time, the ciphertext, then a
 * 16-byte tag. Tests decode a sealed text with sealedBytes, inspect or alter the bytes, encode
 * them again with sealedText and open the result, reading a refusal through errorOf. Opening has
 * three outcomes that must stay apart: the plaintext, an empty string for a value outside its
 * hour, and an exception with one of two messages. Where age matters, at() supplies fixed moments,
 * so no test has to wait.
 */
#include "crypto/session_cipher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/base64.h"

namespace zerith {
namespace {

// A wrong key and a changed byte give this same message, since GCM can only tell that the tag does
// not match.
constexpr char kTampered[] = "Authentication failed - data corrupted or tampered";
// Raised when the text yields fewer than the 28 bytes that IV and tag take up, or when its length
// is not a multiple of 4.
constexpr char kInvalid[] = "Invalid encrypted data";

// The sealed bytes behind a text, and the text of given bytes.
std::vector<unsigned char> sealedBytes(const std::string& text) {
  std::vector<unsigned char> bytes;
  // A failed decode is not reported here, so pass only well-formed text.
  base64Decode(text.data(), text.size(), bytes);
  return bytes;
}

std::string sealedText(const std::vector<unsigned char>& bytes) {
  std::string text;
  base64Encode(bytes.data(), bytes.size(), text);
  return text;
}

// The message of the std::runtime_error that `operation` raises, or a note
// saying that it raised none (or something else).
std::string errorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::runtime_error& e) {
    // Copied into a std::string, because the exception and its message are gone once the handler
    // ends.
    return e.what();
  } catch (...) {
    return "<not a std::runtime_error>";
  }
  // A value that opens to an empty string also ends here, which keeps expiry distinct from
  // refusal.
  return "<no error>";
}

// Adding 2 before dividing by 3 rounds up to whole Base64 groups: 32 bytes of plaintext make 60
// sealed bytes, 62 / 3 = 20 groups, 80 characters.
std::size_t sealedTextLength(std::size_t plaintextLength) { return 4 * ((28 + plaintextLength + 2) / 3); }

TEST(SessionCipherTest, GenerateSessionKeyGivesDistinct32ByteKeys) {
  SessionKey first = generateSessionKey();
  SessionKey second = generateSessionKey();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(first, second);
}

TEST(SessionCipherTest, SealedValuesOpenByteForByte) {
  const SessionKey key = generateSessionKey();
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // Strings with a NUL inside need their length spelled out; built from the bare literal,
  // "to\0ken\0" would stop after "to" and the case would test nothing new.
  const std::string plaintexts[] = {
      "",
      "t",
      "0123456789abcdef0123456789abcdef",
      std::string("\0", 1),
      std::string("to\0ken\0", 7),
      "\x80\xff\xc3\xa9 caf\xc3\xa9",
      everyByte,
  };
  for (const std::string& plaintext : plaintexts) {
    SCOPED_TRACE("plaintext of " + std::to_string(plaintext.size()) + " bytes");
    std::string sealed = encryptToken(key, plaintext);
    EXPECT_EQ(sealed.size(), sealedTextLength(plaintext.size()));
    EXPECT_EQ(sealedBytes(sealed).size(), 28 + plaintext.size());
    EXPECT_EQ(decryptToken(key, sealed), plaintext);
  }
}

TEST(SessionCipherTest, TextLengthIsFourPerStartedGroupOfThreeSealedBytes) {
  const SessionKey key = generateSessionKey();
  // A fixed seed repeats the same plaintexts on each run, though key and IV still differ. The
  // distribution is over int because the standard does not allow character types there.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t n = 0; n <= 100; ++n) {
    std::string plaintext(n, '\0');
    for (char& c : plaintext) c = static_cast<char>(byte(random));
    std::string sealed = encryptToken(key, plaintext);
    ASSERT_EQ(sealed.size(), sealedTextLength(n)) << "n = " << n;
    ASSERT_EQ(decryptToken(key, sealed), plaintext) << "n = " << n;
  }
  EXPECT_EQ(encryptToken(key, std::string(32, 'k')).size(), 80u);
  std::string empty = encryptToken(key, "");
  EXPECT_EQ(empty.size(), 40u);
  // An empty plaintext seals to 28 bytes, nine groups of three and one byte over; that last byte
  // takes two characters and two padding signs.
  EXPECT_EQ(empty.substr(38), "==");
}

TEST(SessionCipherTest, OpensAValueSealedByAnotherAesGcmImplementation) {
  // IV a0..ab | ciphertext | tag, made by an independent AES-256-GCM
  // implementation with the key 00..1f and no associated data.
  SessionKey key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  const std::string sealed = "oKGio6SlpqeoqaqrnH0ORDGjIr+dRfO8bB+ugx+X0dm3JVx83UiRzO4QVA==";
  // Its IV read as a sealing time: a0a1a2a3 seconds.
  const SessionClock::time_point sealedAt{std::chrono::seconds(0xa0a1a2a3)};
  // The moment has to be passed in: by the real clock this stamp is decades away from the present
  // and the value would open to an empty string. As 2,694,947,491 it also exceeds a signed 32-bit
  // integer, so the stamp must be read as unsigned.
  EXPECT_EQ(decryptToken(key, sealed, sealedAt), std::string("zerith \0\xff token", 15));
  EXPECT_EQ(sealedBytes(sealed)[0], 0xa0);
}

// Moments as the cipher's clock sees them, from a fixed start.
SessionClock::time_point at(std::int64_t seconds) {
  // Negative offsets are moments before the start, down to -1'700'000'000, which is the clock's
  // zero.
  return SessionClock::time_point{std::chrono::seconds(1'700'000'000 + seconds)};
}

TEST(SessionCipherTest, IvIsTheSealingTimeThenEightRandomBytes) {
  const SessionKey key = generateSessionKey();
  // With 999 ms added, rounding to the nearest second would give 0x6553f101 instead of the stamp
  // expected below.
  const std::vector<unsigned char> first = sealedBytes(encryptToken(key, "t", at(0) + std::chrono::milliseconds(999)));
  const std::vector<unsigned char> second = sealedBytes(encryptToken(key, "t", at(0)));
  // 1,700,000,000 = 0x6553f100, big-endian; a second's fractions are dropped.
  const std::vector<unsigned char> stamp = {0x65, 0x53, 0xf1, 0x00};
  EXPECT_EQ(std::vector<unsigned char>(first.begin(), first.begin() + 4), stamp);
  EXPECT_EQ(std::vector<unsigned char>(second.begin(), second.begin() + 4), stamp);
  // The stamps are equal here, so only these eight random bytes keep two IVs of the same second
  // apart.
  EXPECT_NE(std::vector<unsigned char>(first.begin() + 4, first.begin() + 12),
            std::vector<unsigned char>(second.begin() + 4, second.begin() + 12));
}

TEST(SessionCipherTest, ValueOpensForAnHourAfterItWasSealed) {
  const SessionKey key = generateSessionKey();
  const std::string sealed = encryptToken(key, "bearer-token", at(0));
  struct Case {
    std::int64_t openedAt;  // seconds after the seal; negative: the opener's clock is behind
    const char* expected;
  };
  // The window is open at both ends: a difference of 3599 seconds either way still opens, 3600
  // does not. An opener whose clock lags is thus tolerated for just under an hour, and a value
  // outside the window gives an empty string, not an exception.
  const Case cases[] = {
      {0, "bearer-token"}, {1, "bearer-token"},  {3599, "bearer-token"},  {3600, ""},  {3601, ""},
      {86400 * 365, ""},   {-1, "bearer-token"}, {-3599, "bearer-token"}, {-3600, ""}, {-1'700'000'000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decryptToken(key, sealed, at(c.openedAt)), c.expected) << c.openedAt << " s";
    // The fresh first key cannot open the value, so the ring has to move on to the second key and
    // apply the same age rule there.
    EXPECT_EQ(decryptToken(SessionKeyRing{generateSessionKey(), key}, sealed, at(c.openedAt)), c.expected)
        << c.openedAt << " s, second key of two";
  }
  // Expiry does not hide a forgery: a changed byte is still refused as such.
  std::vector<unsigned char> changed = sealedBytes(sealed);
  // Byte 3 is the lowest byte of the stamp, so this moves the sealing time from 0x6553f100 to
  // 0x6553f101. At 7200 seconds the value is expired with either stamp, so the error shows that
  // the tag is checked before the age decides.
  changed[3] ^= 1;
  EXPECT_EQ(errorOf([&] { decryptToken(key, sealedText(changed), at(7200)); }), kTampered);
}

TEST(SessionCipherTest, RingSealsWithItsFirstKeyAndOpensWithAny) {
  const SessionKey newKey = generateSessionKey(), oldKey = generateSessionKey(), droppedKey = generateSessionKey();
  const SessionKeyRing ring = {newKey, oldKey};

  const std::string sealedByRing = encryptToken(ring, "token", at(0));
  EXPECT_EQ(decryptToken(newKey, sealedByRing, at(0)), "token");
  // Failing with the second key alone proves that the ring sealed with its first key and not
  // merely with one it holds.
  EXPECT_EQ(errorOf([&] { decryptToken(oldKey, sealedByRing, at(0)); }), kTampered);

  EXPECT_EQ(decryptToken(ring, sealedByRing, at(0)), "token");
  EXPECT_EQ(decryptToken(ring, encryptToken(oldKey, "token", at(0)), at(0)), "token");
  // Once no key of the ring fits, the error is the same as for a single wrong key.
  EXPECT_EQ(errorOf([&] { decryptToken(ring, encryptToken(droppedKey, "token", at(0)), at(0)); }), kTampered);
  EXPECT_EQ(errorOf([&] { decryptToken(ring, "", at(0)); }), kInvalid);
}

TEST(SessionCipherTest, TwoSealsOfOneTokenDifferAndBothOpen) {
  const SessionKey key = generateSessionKey();
  std::string first = encryptToken(key, "same-token");
  std::string second = encryptToken(key, "same-token");
  EXPECT_NE(first, second);
  std::vector<unsigned char> firstIv = sealedBytes(first), secondIv = sealedBytes(second);
  // Up to here both vectors hold whole sealed values; the first 12 bytes are the IV. A repeated IV
  // under one key would break GCM's guarantees, so it must differ even for equal tokens.
  firstIv.resize(12);
  secondIv.resize(12);
  EXPECT_NE(firstIv, secondIv);
  EXPECT_EQ(decryptToken(key, first), "same-token");
  EXPECT_EQ(decryptToken(key, second), "same-token");
}

TEST(SessionCipherTest, ValueSealedUnderAnotherKeyDoesNotOpen) {
  const SessionKey key = generateSessionKey();
  const SessionKey otherKey = generateSessionKey();
  // The empty plaintext matters because an empty result already means expired: a wrong key has to
  // raise an error and not return "".
  for (const char* plaintext : {"", "a-bearer-token"}) {
    std::string sealed = encryptToken(otherKey, plaintext);
    EXPECT_EQ(errorOf([&] { decryptToken(key, sealed); }), kTampered) << '"' << plaintext << '"';
  }
}

TEST(SessionCipherTest, EveryChangedByteOfTheSealedValueIsDetected) {
  const SessionKey key = generateSessionKey();
  const std::string token = "bearer-token-0123456";  // 20 bytes: IV 0-11, ciphertext 12-31, tag 32-47
  const std::vector<unsigned char> sealed = sealedBytes(encryptToken(key, token));
  ASSERT_EQ(sealed.size(), 48u);
  ASSERT_EQ(decryptToken(key, sealedText(sealed)), token);

  for (std::size_t at = 0; at < sealed.size(); ++at) {
    // Lowest bit, highest bit and all bits of each byte. Changes to bytes 0 to 3 also shift the
    // sealing time, yet must be reported as tampering, not as expiry.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::vector<unsigned char> changed = sealed;
      changed[at] ^= flip;
      EXPECT_EQ(errorOf([&] { decryptToken(key, sealedText(changed)); }), kTampered)
          << "byte " << at << " xor " << int(flip);
    }
  }

  // The 47 bytes left are still above the minimum of 28, so the length passes and it is the tag
  // check that fails.
  std::vector<unsigned char> cut(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(errorOf([&] { decryptToken(key, sealedText(cut)); }), kTampered) << "last byte cut";
  std::vector<unsigned char> extended = sealed;
  extended.push_back(0);
  EXPECT_EQ(errorOf([&] { decryptToken(key, sealedText(extended)); }), kTampered) << "byte added";
}

TEST(SessionCipherTest, MalformedAndShortTexts) {
  const SessionKey key = generateSessionKey();
  const std::string sealed = encryptToken(key, "bearer-token-0123456");  // 64 characters, 48 bytes
  ASSERT_EQ(sealed.size(), 64u);
  auto withCharacter = [&sealed](std::size_t at, char c) {
    std::string text = sealed;
    text[at] = c;
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // The error depends on how many bytes decode before the fault. Characters 0 to 35 give 27 bytes,
  // so a bad group at 36 leaves less than the minimum of 28 and the text is invalid; a bad group
  // at 40 comes after 30 bytes, so the value goes on to the tag check and fails there. A length
  // that is not a multiple of 4 is invalid however many whole groups precede it.
  const Case cases[] = {
      {"empty text", "", kInvalid},
      {"length not a multiple of 4", sealed.substr(0, 63), kInvalid},
      {"trailing line break", sealed + "\n", kInvalid},
      {"invalid character in the first group", withCharacter(0, '!'), kInvalid},
      {"padding in the first group", withCharacter(1, '='), kInvalid},
      {"27 bytes of valid text", sealed.substr(0, 36), kInvalid},
      {"valid empty-plaintext length is the minimum", std::string(36, 'A') + "AA==", kTampered},
      {"malformed group after 27 bytes", withCharacter(36, '!'), kInvalid},
      {"malformed group after 30 bytes", withCharacter(40, '!'), kTampered},
      {"URL-safe character after 30 bytes", withCharacter(41, '-'), kTampered},
      {"single padding inside the text", withCharacter(43, '='), kTampered},
      {"value cut after 45 bytes", sealed.substr(0, 60), kTampered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { decryptToken(key, c.text); }), c.error) << c.what;
  }
}

}  // namespace
}  // namespace zerith
