// Seals bearer tokens into session cookie values and opens them again:
// AES-256-GCM through OpenSSL's EVP interface, a fresh random 12-byte IV per
// seal, a 16-byte tag, no associated data. The sealed bytes IV | ciphertext |
// tag travel as Base64 text. Stateless free functions: the caller owns the key
// and passes it in; safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zerith {

using SessionKey = std::vector<unsigned char>;

inline constexpr std::size_t kSessionKeyBytes = 32;

// 32 bytes from the OpenSSL random generator.
// Throws std::runtime_error("Failed to generate key").
SessionKey generateSessionKey();

// Returns the Base64 text of IV | ciphertext | tag for `plaintext` (any bytes).
// Throws std::runtime_error with a fixed message on any cipher failure.
std::string encryptToken(const SessionKey& key, const std::string& plaintext);

// Opens a value made by encryptToken with the same key. Throws
// std::runtime_error("Invalid encrypted data") when the text decodes to fewer
// than 28 bytes and "Authentication failed - data corrupted or tampered" when
// the tag does not match (wrong key or any changed byte).
std::string decryptToken(const SessionKey& key, const std::string& sealed);

}  // namespace zerith
