#include "crypto/session_cipher.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/base64.h"

namespace zerith {

namespace {

// The IV is the sealing time in Unix seconds, 4 bytes big-endian (good until
// 2106), then 8 random bytes. GCM breaks if one IV is used twice under one
// key (the two ciphertexts give away the XOR of their plaintexts and the
// means to forge tags), and replicas that share a key seal independently. Two
// seals meet on an IV only within the same second and with the same 64 random
// bits: with q seals in one second under one key, across all replicas, the
// chance of a repeat is about q^2 / 2^65. Seals are logins, not requests (a
// browser seals once an hour), and even 1,000 of them every second for ten
// years give a chance of about 10^-5; keys are rotated long before.
constexpr int kStampBytes = 4;
constexpr int kRandomIvBytes = 8;
constexpr int kIvBytes = kStampBytes + kRandomIvBytes;
constexpr int kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newCipherContext() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw std::runtime_error("Failed to create cipher context");
  return context;
}

void require(bool ok, const char* message) {
  if (!ok) throw std::runtime_error(message);
}

std::int64_t unixSeconds(SessionClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

void writeStamp(SessionClock::time_point sealedAt, unsigned char* iv) {
  const std::int64_t seconds = std::clamp<std::int64_t>(unixSeconds(sealedAt), 0, UINT32_MAX);
  for (int i = 0; i < kStampBytes; ++i) iv[i] = static_cast<unsigned char>(seconds >> (8 * (kStampBytes - 1 - i)));
}

std::int64_t readStamp(const unsigned char* iv) {
  std::int64_t seconds = 0;
  for (int i = 0; i < kStampBytes; ++i) seconds = (seconds << 8) | iv[i];
  return seconds;
}

// Fresh while the opener's clock is less than a lifetime away from the stamp,
// in either direction: a replica whose clock runs ahead cannot issue values
// that live on much longer than an hour elsewhere.
bool isFresh(const unsigned char* iv, SessionClock::time_point now) {
  const std::int64_t age = unixSeconds(now) - readStamp(iv);
  return age < kSessionLifetime.count() && -age < kSessionLifetime.count();
}

// The plaintext of IV | ciphertext | tag under `key`, or nothing when the tag
// does not match. Throws on any other cipher failure.
std::optional<std::string> openWithKey(const SessionKey& key, const std::vector<unsigned char>& sealed) {
  const unsigned char* iv = sealed.data();
  const unsigned char* ciphertext = iv + kIvBytes;
  const int ciphertextLength = static_cast<int>(sealed.size() - kIvBytes - kTagBytes);
  // The tag control takes a writable buffer.
  unsigned char tag[kTagBytes];
  std::memcpy(tag, ciphertext + ciphertextLength, kTagBytes);

  CipherContext context = newCipherContext();
  require(EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1,
          "Failed to initialize decryption");
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1,
          "Failed to set IV length");
  require(EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv) == 1, "Failed to set key and IV");
  std::string plaintext(static_cast<std::size_t>(ciphertextLength), '\0');
  int written = 0;
  require(EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &written, ciphertext,
                            ciphertextLength) == 1,
          "Decryption failed");
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1,
          "Failed to set authentication tag");
  int finalWritten = 0;
  unsigned char* end = reinterpret_cast<unsigned char*>(plaintext.data()) + written;
  if (EVP_DecryptFinal_ex(context.get(), end, &finalWritten) != 1) return std::nullopt;
  return plaintext;
}

// Tries the keys in order; the first whose tag matches decides.
std::string openWithKeys(const SessionKey* keys, std::size_t keyCount, const std::string& sealedText,
                         SessionClock::time_point now) {
  std::vector<unsigned char> sealed;
  base64Decode(sealedText.data(), sealedText.size(), sealed);
  if (sealed.size() < kIvBytes + kTagBytes) throw std::runtime_error("Invalid encrypted data");
  for (std::size_t i = 0; i < keyCount; ++i) {
    std::optional<std::string> plaintext = openWithKey(keys[i], sealed);
    if (plaintext) return isFresh(sealed.data(), now) ? std::move(*plaintext) : std::string();
  }
  throw std::runtime_error("Authentication failed - data corrupted or tampered");
}

}  // namespace

SessionKey generateSessionKey() {
  SessionKey key(kSessionKeyBytes, 0);
  require(RAND_bytes(key.data(), static_cast<int>(key.size())) == 1, "Failed to generate key");
  return key;
}

std::string encryptToken(const SessionKey& key, const std::string& plaintext, SessionClock::time_point sealedAt) {
  // IV | ciphertext | tag, assembled in place.
  std::vector<unsigned char> sealed(kIvBytes + plaintext.size() + kTagBytes);
  unsigned char* iv = sealed.data();
  unsigned char* ciphertext = iv + kIvBytes;
  unsigned char* tag = ciphertext + plaintext.size();
  writeStamp(sealedAt, iv);
  require(RAND_bytes(iv + kStampBytes, kRandomIvBytes) == 1, "Failed to generate IV");

  CipherContext context = newCipherContext();
  require(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1,
          "Failed to initialize encryption");
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1,
          "Failed to set IV length");
  require(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv) == 1, "Failed to set key and IV");
  int written = 0;
  require(EVP_EncryptUpdate(context.get(), ciphertext, &written,
                            reinterpret_cast<const unsigned char*>(plaintext.data()),
                            static_cast<int>(plaintext.size())) == 1,
          "Encryption failed");
  int finalWritten = 0;
  require(EVP_EncryptFinal_ex(context.get(), ciphertext + written, &finalWritten) == 1,
          "Failed to finalize encryption");
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1,
          "Failed to get authentication tag");
  context.reset();

  std::string text;
  base64Encode(sealed.data(), sealed.size(), text);
  return text;
}

std::string encryptToken(const SessionKeyRing& keys, const std::string& plaintext, SessionClock::time_point sealedAt) {
  assert(!keys.empty());
  return encryptToken(keys.front(), plaintext, sealedAt);
}

std::string decryptToken(const SessionKey& key, const std::string& sealed, SessionClock::time_point now) {
  return openWithKeys(&key, 1, sealed, now);
}

std::string decryptToken(const SessionKeyRing& keys, const std::string& sealed, SessionClock::time_point now) {
  return openWithKeys(keys.data(), keys.size(), sealed, now);
}

}  // namespace zerith
