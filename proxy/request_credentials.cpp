#include "proxy/request_credentials.h"

#include <httplib.h>

namespace zerith {

namespace {

// Of repeated headers the one received last counts. The library's header map
// keeps equal names together with the newest first, so that is the first one.
std::string lastHeaderValue(const httplib::Request& request, const char* name) {
  return request.get_header_value(name);
}

std::string textAfterPrefix(const std::string& value, const std::string& prefix) {
  if (value.compare(0, prefix.size(), prefix) != 0) return std::string();
  return value.substr(prefix.size());
}

}  // namespace

std::string extractBearerToken(const httplib::Request& request) {
  return textAfterPrefix(lastHeaderValue(request, "Authorization"), "Bearer ");
}

std::string extractSessionCookie(const httplib::Request& request) {
  // Browsers join their cookies with "; " (RFC 6265, 4.2.1 and 5.4); a bare
  // ";" or a tab is taken as well.
  const std::string header = lastHeaderValue(request, "Cookie");
  std::string::size_type start = 0;
  while (start < header.size()) {
    start = header.find_first_not_of(" \t", start);
    if (start == std::string::npos) break;
    std::string::size_type end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string::size_type equals = header.find('=', start);
    if (equals < end && header.compare(start, equals - start, "session") == 0) {
      return header.substr(equals + 1, end - equals - 1);
    }
    start = end + 1;
  }
  return std::string();
}

std::string extractInstanceId(const httplib::Request& request) {
  return lastHeaderValue(request, "Zerith-Instance-Id");
}

std::string extractSubdomain(const httplib::Request& request) {
  std::string host = lastHeaderValue(request, "Host");
  std::string::size_type dot = host.find('.');
  if (dot == std::string::npos) return std::string();
  return host.substr(0, dot);
}

}  // namespace zerith
