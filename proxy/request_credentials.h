// Readers of the credentials and routing key of an incoming request. They
// only cut text: absent or malformed headers give the empty text, and the
// callers decide what that means. Pure functions of the request.
#pragma once

#include <string>

namespace httplib {
struct Request;
}

namespace zerith {

// The text after "Bearer " in the "Authorization" header.
std::string extractBearerToken(const httplib::Request& request);
// The value of the first cookie named exactly "session" in the "Cookie"
// header, which holds name=value pairs separated by ";" and a space (a pair
// without "=" is skipped; the value is taken as it is, "=" included).
std::string extractSessionCookie(const httplib::Request& request);
// The whole "Zerith-Instance-Id" header.
std::string extractInstanceId(const httplib::Request& request);
// The "Host" header up to its first "."; empty when it has no dot.
std::string extractSubdomain(const httplib::Request& request);

}  // namespace zerith
