#include "crypto/session_cipher.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/base64.h"

namespace zerith {

namespace {

constexpr int kIvBytes = 12;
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

}  // namespace

SessionKey generateSessionKey() {
  SessionKey key(kSessionKeyBytes, 0);
  require(RAND_bytes(key.data(), static_cast<int>(key.size())) == 1, "Failed to generate key");
  return key;
}

std::string encryptToken(const SessionKey& key, const std::string& plaintext) {
  // IV | ciphertext | tag, assembled in place.
  std::vector<unsigned char> sealed(kIvBytes + plaintext.size() + kTagBytes);
  unsigned char* iv = sealed.data();
  unsigned char* ciphertext = iv + kIvBytes;
  unsigned char* tag = ciphertext + plaintext.size();
  require(RAND_bytes(iv, kIvBytes) == 1, "Failed to generate IV");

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

std::string decryptToken(const SessionKey& key, const std::string& sealedText) {
  std::vector<unsigned char> sealed;
  base64Decode(sealedText.data(), sealedText.size(), sealed);
  if (sealed.size() < kIvBytes + kTagBytes) throw std::runtime_error("Invalid encrypted data");

  const unsigned char* iv = sealed.data();
  const unsigned char* ciphertext = iv + kIvBytes;
  const int ciphertextLength = static_cast<int>(sealed.size() - kIvBytes - kTagBytes);
  unsigned char* tag = sealed.data() + kIvBytes + ciphertextLength;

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
  require(EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + written,
                              &finalWritten) == 1,
          "Authentication failed - data corrupted or tampered");
  return plaintext;
}

}  // namespace zerith
