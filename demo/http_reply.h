// One HTTP answer as `curl -i` prints it: status line, headers, then the body.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zerith::demo {

struct HttpReply {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of the header, names matched without regard to letter
  // case; "" when absent.
  std::string header(const std::string& name) const;
};

// Nothing when the text does not start with a status line and a header block.
std::optional<HttpReply> parseCurlReply(const std::string& output);

}  // namespace zerith::demo
