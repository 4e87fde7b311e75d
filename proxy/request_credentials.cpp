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
