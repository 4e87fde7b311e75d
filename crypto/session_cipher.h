// Seals bearer tokens into session cookie values and opens them again:
// AES-256-GCM through OpenSSL's EVP interface, a 12-byte IV per seal, a
// 16-byte tag, no associated data. The sealed bytes IV | ciphertext | tag
// travel as Base64 text. The IV carries the sealing time (see
// session_cipher.cpp), which the tag authenticates like every other byte, so
// a value stops opening kSessionLifetime after it was sealed on whichever
// gateway holds the key. Stateless free functions: the caller owns the keys
// and passes them in; safe to call from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "crypto/cleansing_allocator.h"

namespace zerith {

// 32 bytes of AES-256 key, wiped when freed.
using SessionKey = std::vector<unsigned char, CleansingAllocator<unsigned char>>;
// The keys one gateway holds: the first seals, every one opens (a rotation
// puts the new key first and drops the old one a lifetime later). Never empty.
using SessionKeyRing = std::vector<SessionKey>;
using SessionClock = std::chrono::system_clock;

inline constexpr std::size_t kSessionKeyBytes = 32;
// How long a sealed value opens, counted in whole seconds of the clocks of the
// sealing and the opening gateway, which replicas keep in step (NTP).
inline constexpr std::chrono::seconds kSessionLifetime{3600};

// 32 bytes from the OpenSSL random generator.
// Throws std::runtime_error("Failed to generate key").
SessionKey generateSessionKey();

// Returns the Base64 text of IV | ciphertext | tag for `plaintext` (any bytes),
// stamped with `sealedAt`. The ring form seals with the ring's first key.
// Throws std::runtime_error with a fixed message on any cipher failure.
std::string encryptToken(const SessionKey& key, const std::string& plaintext,
                         SessionClock::time_point sealedAt = SessionClock::now());
std::string encryptToken(const SessionKeyRing& keys, const std::string& plaintext,
                         SessionClock::time_point sealedAt = SessionClock::now());

// Opens a value made by encryptToken with the same key, or with any key of
// the ring. Throws std::runtime_error("Invalid encrypted data") when the text
// decodes to fewer than 28 bytes and "Authentication failed - data corrupted
// or tampered" when no key's tag matches (a dropped or foreign key, or any
// changed byte). A genuine value that is expired at `now` (sealed
// kSessionLifetime or more before it, or as long after it by a clock that
// runs ahead) opens to the empty text, which the token check refuses like a
// missing token.
std::string decryptToken(const SessionKey& key, const std::string& sealed,
                         SessionClock::time_point now = SessionClock::now());
std::string decryptToken(const SessionKeyRing& keys, const std::string& sealed,
                         SessionClock::time_point now = SessionClock::now());

}  // namespace zerith
