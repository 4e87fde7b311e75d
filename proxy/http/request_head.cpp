#include "proxy/http/request_head.h"

#include <optional>

namespace zerith {

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The line that starts at `begin`, without its CRLF; `next` is set to the
// start of the following line.
std::string_view lineAt(std::string_view head, std::size_t begin, std::size_t& next) {
  std::size_t end = head.find("\r\n", begin);
  if (end == std::string_view::npos) end = head.size();
  next = end + 2;
  return head.substr(begin, end - begin);
}

// Calls `element` with each element of a comma-separated list, without the
// spaces and tabs around it (empty elements too).
template <typename Element>
void forEachListElement(std::string_view list, Element element) {
  for (;;) {
    std::size_t comma = list.find(',');
    element(trimSpaces(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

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
    if (colon == std::string_view::npos || colon == 0) continue;
    lines.push_back({line.substr(0, colon), trimSpaces(line.substr(colon + 1))});
  }
  return lines;
}

std::string_view requestTarget(std::string_view requestLine) {
  std::size_t first = requestLine.find(' ');
  if (first == std::string_view::npos) return {};
  std::size_t second = requestLine.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return {};
  return requestLine.substr(first + 1, second - first - 1);
}

bool isStrictRequestLine(std::string_view requestLine) {
  std::size_t first = requestLine.find(' ');
  if (first == std::string_view::npos || !isToken(requestLine.substr(0, first))) return false;
  std::size_t second = requestLine.find(' ', first + 1);
  if (second == std::string_view::npos || !isWireSafeTarget(requestLine.substr(first + 1, second - first - 1))) {
    return false;
  }
  std::string_view version = requestLine.substr(second + 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

bool isToken(std::string_view text) {
  for (char c : text) {
    bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return !text.empty();
}

std::vector<std::string_view> connectionOptions(const std::vector<HeaderLine>& lines) {
  std::vector<std::string_view> options;
  for (const HeaderLine& line : lines) {
    if (!equalsIgnoringCase(line.name, "Connection")) continue;
    forEachListElement(line.value, [&options](std::string_view option) {
      if (!option.empty()) options.push_back(option);
    });
  }
  return options;
}

BodyFraming requestBodyFraming(const std::vector<HeaderLine>& lines, bool http10) {
  constexpr BodyFraming kInvalid{BodyFraming::Kind::Invalid, 0};
  std::vector<std::string_view> codings;
  std::optional<std::string_view> lengthValue;
  bool encoded = false;
  for (const HeaderLine& line : lines) {
    if (equalsIgnoringCase(line.name, "Transfer-Encoding")) {
      encoded = true;
      if (line.value.find('%') != std::string_view::npos) return kInvalid;
      forEachListElement(line.value, [&codings](std::string_view coding) { codings.push_back(coding); });
    } else if (equalsIgnoringCase(line.name, "Content-Length")) {
      // Repeats of one value are one length; differing ones are two readings.
      if (lengthValue && *lengthValue != line.value) return kInvalid;
      lengthValue = line.value;
    }
  }
  if (encoded) {
    // Beside a length, or in a version that has no chunked coding, a
    // recipient may take either framing (RFC 9112 6.1, 6.3).
    if (lengthValue || http10 || codings.empty()) return kInvalid;
    // The body ends where its chunked coding says only when chunked is the
    // last coding applied, and it is applied once.
    for (std::size_t at = 0; at < codings.size(); ++at) {
      std::string_view coding = codings[at];
      std::string_view name = trimSpaces(coding.substr(0, coding.find(';')));
      const bool last = at + 1 == codings.size();
      if (!isToken(name) || equalsIgnoringCase(name, "chunked") != last) return kInvalid;
      if (last && name.size() != coding.size()) return kInvalid;  // chunked takes no parameters
    }
    if (codings.size() > 1) return {BodyFraming::Kind::Unsupported, 0};
    return {BodyFraming::Kind::Chunked, 0};
  }
  if (!lengthValue) return {};
  std::optional<std::uint64_t> length = parseContentLength(*lengthValue);
  if (!length) return kInvalid;
  if (*length == 0) return {};
  return {BodyFraming::Kind::Length, *length};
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
