/*
 * Fills in a response object that the caller passes by reference; nothing here sends it.
 */
#include "proxy/replies.h"

#include <httplib.h>

namespace zerith {

void addCorsHeaders(httplib::Response& response, const std::string& consoleOrigin) {
  response.headers.emplace("Access-Control-Allow-Origin", consoleOrigin);
  // Browsers accept credentials only when the allowed origin is named exactly, so a consoleOrigin
  // of "*" would not work with this.
  response.headers.emplace("Access-Control-Allow-Credentials", "true");
  response.headers.emplace("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  response.headers.emplace("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
  response.headers.emplace("Access-Control-Max-Age", "86400");
}

void setErrorReply(httplib::Response& response, int status, const char* body) {
  response.status = status;
  response.set_content(body, "application/json");
}

void handlePreflight(httplib::Response& response, const std::string& consoleOrigin) {
  addCorsHeaders(response, consoleOrigin);
  response.status = 204;
}

void applyNotFoundBody(httplib::Response& response) {
  // A 404 body that a handler set itself is replaced too; other statuses pass unchanged.
  if (response.status == 404) setErrorReply(response, 404, kNotFoundBody);
}

void replyToEscapedException(httplib::Response& response, const std::exception_ptr& error) {
  std::string what = "UNKNOWN";
  try {
    // `error` must hold an exception: rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // UNKNOWN stays only for exceptions not derived from std::exception.
    what.clear();
    for (const char* c = e.what(); *c != '\0'; ++c) {
      if (*c == '\r') {
        what += "\\r";
      } else if (*c == '\n') {
        // A raw line break would end the header field early; a message of a, LF, b becomes the
        // four characters a\nb.
        what += "\\n";
      } else {
        what += *c;
      }
    }
  } catch (...) {
  }
  response.status = 500;
  response.set_header("EXCEPTION_WHAT", what);
}

}  // namespace zerith
