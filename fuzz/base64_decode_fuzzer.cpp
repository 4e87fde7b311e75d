// Feeds arbitrary bytes to the Base64 decoder as text and to the encoder as
// data. The decoder must stay inside its input, never give more than three
// bytes per group of four characters, only append to its output, and give
// bytes that survive another encode/decode; the encoder's text must decode
// back to its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zerith::base64Decode;
  using zerith::base64Encode;
  const char* text = reinterpret_cast<const char*>(data);

  std::vector<unsigned char> decoded;
  base64Decode(text, size, decoded);
  FUZZ_CHECK(decoded.size() <= 3 * (size / 4));

  std::vector<unsigned char> appended{0xa5};
  base64Decode(text, size, appended);
  FUZZ_CHECK(appended.size() == decoded.size() + 1);
  FUZZ_CHECK(appended[0] == 0xa5);
  FUZZ_CHECK(std::equal(decoded.begin(), decoded.end(), appended.begin() + 1));

  std::string reencoded;
  base64Encode(decoded.data(), decoded.size(), reencoded);
  FUZZ_CHECK(reencoded.size() == 4 * ((decoded.size() + 2) / 3));
  std::vector<unsigned char> again;
  base64Decode(reencoded.data(), reencoded.size(), again);
  FUZZ_CHECK(again == decoded);

  std::string encoded;
  base64Encode(data, size, encoded);
  FUZZ_CHECK(encoded.size() == 4 * ((size + 2) / 3));
  std::vector<unsigned char> roundTrip;
  base64Decode(encoded.data(), encoded.size(), roundTrip);
  FUZZ_CHECK(roundTrip.size() == size && std::equal(roundTrip.begin(), roundTrip.end(), data));
  return 0;
}
