// Opens arbitrary text as a session cookie value under a fixed key, at a fixed
// moment, and seals the same bytes as a token. Opening either gives the whole
// plaintext or, for a genuine value sealed too long before or after that
// moment, the empty text, or raises one of the two input errors, chosen by the
// decoded length alone; a ring that holds the key as its second key opens
// exactly as the key alone. Sealing any bytes and opening the result gives
// them back for an hour and the empty text after. The seed corpus holds
// values sealed under this key (sealed-fresh-token at kNow), so mutations
// start from texts that pass the length check.
#include <chrono>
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

const zerith::SessionKeyRing& ringWithTheKeySecond() {
  static const zerith::SessionKeyRing ring = {zerith::SessionKey(zerith::kSessionKeyBytes, 0xee), fixedKey()};
  return ring;
}

const zerith::SessionClock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// The opened text, or the error's message after "error: ".
template <typename Keys>
std::string openedOrError(const Keys& keys, const std::string& input) {
  try {
    return zerith::decryptToken(keys, input, kNow);
  } catch (const std::runtime_error& error) {
    return std::string("error: ") + error.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const zerith::SessionKey& key = fixedKey();

  std::vector<unsigned char> decoded;
  zerith::base64Decode(input.data(), input.size(), decoded);
  try {
    std::string opened = zerith::decryptToken(key, input, kNow);
    FUZZ_CHECK(decoded.size() >= 28);
    FUZZ_CHECK(opened.size() == decoded.size() - 28 || opened.empty());
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    if (decoded.size() < 28) {
      FUZZ_CHECK(message == "Invalid encrypted data");
    } else {
      FUZZ_CHECK(message == "Authentication failed - data corrupted or tampered");
    }
  }
  FUZZ_CHECK(openedOrError(ringWithTheKeySecond(), input) == openedOrError(key, input));

  const std::string sealed = zerith::encryptToken(key, input, kNow);
  FUZZ_CHECK(sealed.size() == 4 * ((28 + size + 2) / 3));
  FUZZ_CHECK(zerith::decryptToken(key, sealed, kNow) == input);
  FUZZ_CHECK(zerith::decryptToken(key, sealed, kNow + zerith::kSessionLifetime - std::chrono::seconds(1)) == input);
  FUZZ_CHECK(zerith::decryptToken(key, sealed, kNow + zerith::kSessionLifetime).empty());
  return 0;
}
