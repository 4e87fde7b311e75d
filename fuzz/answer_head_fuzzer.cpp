// Feeds arbitrary bytes, as an instance could send them, to the answer head
// reader: the first byte says how many interim answers came before, the rest
// is what arrived. A complete final head must lie inside the input after the
// interim answers passed over, end in an empty line and carry a final status;
// never more interim answers than allowed are passed over; the framing read
// from its lines is one of the kinds, with a length only for Length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "proxy/http/answer_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zerith;
  if (size == 0) return 0;
  const std::size_t interimBefore = data[0] % (kMaxInterimAnswers + 1);  // as a caller passes them
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  AnswerHeadScan scan = scanAnswerHead(bytes, interimBefore);
  FUZZ_CHECK(scan.interimAnswers >= interimBefore);
  if (scan.state != AnswerHeadScan::State::Invalid) {
    FUZZ_CHECK(scan.interimAnswers <= kMaxInterimAnswers);
    FUZZ_CHECK(scan.begin <= bytes.size());
  }
  if (scan.state != AnswerHeadScan::State::Complete) return 0;
  FUZZ_CHECK(scan.length >= 4 && scan.begin + scan.length <= bytes.size());
  std::string_view head = bytes.substr(scan.begin, scan.length);
  FUZZ_CHECK(head.substr(head.size() - 4) == "\r\n\r\n");
  FUZZ_CHECK(head.substr(0, 7) == "HTTP/1.");
  FUZZ_CHECK(scan.status.code >= 200 && scan.status.code <= 999);
  std::optional<StatusLine> again = parseStatusLine(startLine(head));
  FUZZ_CHECK(again && again->code == scan.status.code);
  for (bool headRequest : {false, true}) {
    std::optional<AnswerFraming> framing = answerFraming(headerLines(head), scan.status.code, headRequest);
    if (!framing) continue;
    if (headRequest || scan.status.code == 204 || scan.status.code == 304) {
      FUZZ_CHECK(framing->kind == AnswerFraming::Kind::None);
    }
    if (framing->kind != AnswerFraming::Kind::Length) FUZZ_CHECK(framing->length == 0);
  }
  return 0;
}
