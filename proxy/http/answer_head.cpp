/*
 * Works through an answer's bytes in two steps: scanAnswerHead walks from head to head until
 * parseStatusLine yields a code of 200 or more, and answerFraming then tells from the header lines
 * where the body ends. Nothing is stored between calls, so the caller carries the interim count
 * from scan to scan. A StatusLine holds views, so the bytes it was parsed from must outlive it.
 */
#include "proxy/http/answer_head.h"

namespace zerith {

std::optional<StatusLine> parseStatusLine(std::string_view line) {
  // The length test comes first because the indexing relies on it; "HTTP/1.1 200", twelve bytes,
  // is the shortest line taken.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ') {
    return std::nullopt;
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  StatusLine status;
  status.status = line.substr(9, 3);
  for (char digit : status.status) {
    if (digit < '0' || digit > '9') return std::nullopt;
    status.code = status.code * 10 + (digit - '0');
  }
  if (status.code < 100) return std::nullopt;
  status.reason = line.size() > 13 ? line.substr(13) : std::string_view();
  return status;
}

AnswerHeadScan scanAnswerHead(std::string_view bytes, std::size_t interimBefore) {
  AnswerHeadScan scan;
  scan.interimAnswers = interimBefore;
  for (;;) {
    std::string_view rest = bytes.substr(scan.begin);
    HeadScan head = scanHead(rest);
    if (head.state == HeadScan::State::Invalid) break;
    if (head.state == HeadScan::State::Incomplete) {
      if (rest.size() > kMaxAnswerHeadBytes) break;
      // `begin` and `interimAnswers` already cover the heads passed over, so the caller can drop
      // those bytes and hand the count back.
      return scan;
    }
    if (head.length > kMaxAnswerHeadBytes) break;
    std::optional<StatusLine> status = parseStatusLine(startLine(rest.substr(0, head.length)));
    if (!status || status->code == 101) break;
    if (status->code >= 200) {
      scan.state = AnswerHeadScan::State::Complete;
      scan.length = head.length;
      scan.status = *status;
      return scan;
    }
    // The tenth interim answer passes and the eleventh fails, however many scans they were spread
    // over.
    if (++scan.interimAnswers > kMaxInterimAnswers) break;
    scan.begin += head.length;
  }
  scan.state = AnswerHeadScan::State::Invalid;
  return scan;
}

std::optional<AnswerFraming> answerFraming(const std::vector<HeaderLine>& lines, int code, bool headRequest) {
  AnswerFraming framing;
  if (headRequest || code < 200 || code == 204 || code == 304) return framing;
  std::optional<std::string_view> encoding;
  std::optional<std::string_view> length;
  for (const HeaderLine& line : lines) {
    if (equalsIgnoringCase(line.name, "Transfer-Encoding")) encoding = line.value;
    if (equalsIgnoringCase(line.name, "Content-Length")) {
      // Equal repeats pass, but the text is compared, so "5" and "05" disagree.
      if (length && *length != line.value) return std::nullopt;
      length = line.value;
    }
  }
  if (encoding) {
    // Only the last coding decides: "gzip, chunked" leaves " chunked", which matches once trimmed,
    // while "chunked, gzip" runs until the connection closes.
    std::string_view last = *encoding;
    std::size_t comma = last.rfind(',');
    if (comma != std::string_view::npos) last = last.substr(comma + 1);
    framing.kind = equalsIgnoringCase(trimSpaces(last), "chunked") ? AnswerFraming::Kind::Chunked
                                                                   : AnswerFraming::Kind::UntilClose;
    return framing;
  }
  if (!length) {
    framing.kind = AnswerFraming::Kind::UntilClose;
    return framing;
  }
  std::optional<std::uint64_t> parsed = parseContentLength(*length);
  if (!parsed) return std::nullopt;
  framing.length = *parsed;
  framing.kind = AnswerFraming::Kind::Length;
  return framing;
}

}  // namespace zerith
