/*
 * Cuts raw bytes into views without copying or changing them, so each view lives only as long as
 * the caller's buffer. scanHead comes first: its length tells where the head ends, and startLine
 * and headerLines expect just that part. requestTarget then takes the start line, and
 * isWireSafeTarget judges its result. Malformed input shows in the returned value, not as an
 * exception.
 */
#include "proxy/request_head.h"

namespace zerith {

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The line that starts at `begin`, without its CRLF; `next` is set to the
// start of the following line.
std::string_view lineAt(std::string_view head, std::size_t begin, std::size_t& next) {
  std::size_t end = head.find("\r\n", begin);
  if (end == std::string_view::npos) end = head.size();
  // Without a CRLF this lies past the end of the head, which stops the loop in headerLines.
  next = end + 2;
  return head.substr(begin, end - begin);
}

}  // namespace

// For "GET / HTTP/1.1\r\n\r\n" the second CR is at 16 with a CRLF at 14 and 15, so the head is
// complete with length 18. Each call starts from the first byte and keeps no state.
HeadScan scanHead(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    char c = bytes[at];
    if (c == '\n') return {HeadScan::State::Invalid, 0};
    if (c != '\r') continue;
    if (at + 1 == bytes.size()) break;  // the LF may still come
    if (bytes[at + 1] != '\n') return {HeadScan::State::Invalid, 0};
    // An empty line: the CRLF that ends the previous line is right before it.
    if (at >= 2 && bytes[at - 2] == '\r' && bytes[at - 1] == '\n') return {HeadScan::State::Complete, at + 2};
    ++at;  // past the LF
  }
  return {HeadScan::State::Incomplete, 0};
}

std::string_view startLine(std::string_view head) {
  std::size_t next = 0;
  return lineAt(head, 0, next);
}

std::vector<HeaderLine> headerLines(std::string_view head) {
  std::vector<HeaderLine> lines;
  std::size_t at = 0;
  lineAt(head, 0, at);
  while (at < head.size()) {
    std::size_t next = 0;
    std::string_view line = lineAt(head, at, next);
    at = next;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line with an empty name is dropped too.
    if (colon == std::string_view::npos || colon == 0) continue;
    lines.push_back({line.substr(0, colon), trimSpaces(line.substr(colon + 1))});
  }
  return lines;
}

std::string_view requestTarget(std::string_view requestLine) {
  std::size_t first = requestLine.find(' ');
  if (first == std::string_view::npos) return {};
  std::size_t second = requestLine.find(' ', first + 1);
  // Two spaces in a row leave an empty target, which is refused; "GET /a HTTP/1.1" has its spaces
  // at 3 and 6 and gives "/a".
  if (second == std::string_view::npos || second == first + 1) return {};
  return requestLine.substr(first + 1, second - first - 1);
}

bool isWireSafeTarget(std::string_view target) {
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return !target.empty();
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  // Nineteen nines are below 2^64, so the sum cannot overflow.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char digit : value) {
    if (digit < '0' || digit > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return length;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace zerith
