// Opens arbitrary text as a session cookie value under a fixed key, and seals
// the same bytes as a token. Opening either gives a plaintext or raises one of
// the two input errors, chosen by the decoded length alone; sealing any bytes
// and opening the result gives them back. The seed corpus holds values sealed
// under this key, so mutations start from texts that pass the length check.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/session_cipher.h"
#include "fuzz/fuzz_check.h"

namespace {

const zerith::SessionKey& fixedKey() {
  static const zerith::SessionKey key = [] {
    zerith::SessionKey bytes(zerith::kSessionKeyBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return bytes;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const zerith::SessionKey& key = fixedKey();

  std::vector<unsigned char> decoded;
  zerith::base64Decode(input.data(), input.size(), decoded);
  try {
    std::string opened = zerith::decryptToken(key, input);
    FUZZ_CHECK(decoded.size() >= 28);
    FUZZ_CHECK(opened.size() == decoded.size() - 28);
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    if (decoded.size() < 28) {
      FUZZ_CHECK(message == "Invalid encrypted data");
    } else {
      FUZZ_CHECK(message == "Authentication failed - data corrupted or tampered");
    }
  }

  const std::string sealed = zerith::encryptToken(key, input);
  FUZZ_CHECK(sealed.size() == 4 * ((28 + size + 2) / 3));
  FUZZ_CHECK(zerith::decryptToken(key, sealed) == input);
  return 0;
}
