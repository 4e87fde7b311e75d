/*
 * Splits curl's text at the first blank line into head and body, then cuts the head into a status
 * line and name-value pairs. A malformed head gives nothing rather than a partial reply.
 */
#include "demo/http_reply.h"

#include <strings.h>

#include <cstdlib>

namespace zerith::demo {

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [headerName, value] : headers) {
    if (strcasecmp(headerName.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

std::optional<HttpReply> parseCurlReply(const std::string& output) {
  const std::size_t headEnd = output.find("\r\n\r\n");
  if (output.rfind("HTTP/", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
  HttpReply reply;
  reply.body = output.substr(headEnd + 4);
  std::size_t lineStart = 0;
  while (lineStart < headEnd) {
    // Always found: the last header line ends at headEnd, where the four characters of the blank
    // line begin.
    std::size_t lineEnd = output.find("\r\n", lineStart);
    const std::string line = output.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (reply.statusLine.empty()) {
      reply.statusLine = line;
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) return std::nullopt;
      // In "HTTP/1.1 200 OK" the space is at 8 and atoi reads 200; text that is no number gives 0,
      // refused below.
      reply.status = std::atoi(line.c_str() + space + 1);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  if (reply.status < 100) return std::nullopt;
  return reply;
}

}  // namespace zerith::demo
