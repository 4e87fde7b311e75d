#include "proxy/request_credentials.h"

#include <httplib.h>

namespace zerith {

namespace {

// The library keeps repeated headers in arrival order; the last one counts.
std::string lastHeaderValue(const httplib::Request& request, const char* name) {
  std::size_t count = request.get_header_value_count(name);
  return count == 0 ? std::string() : request.get_header_value(name, "", count - 1);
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
  return textAfterPrefix(lastHeaderValue(request, "Cookie"), "session=");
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
