// What the gateway writes itself: the CORS header set, the fixed JSON error
// replies, and the hooks the server runs on every error reply and on an
// exception that escaped a handler.
#pragma once

#include <exception>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zerith {

inline constexpr char kInvalidTokenBody[] = R"({"error": "Forbidden: Invalid or missing token"})";
inline constexpr char kInvalidInstanceBody[] = R"({"error": "Forbidden: Invalid or unauthorized instance id"})";
inline constexpr char kNotFoundBody[] = R"({"error": "Not Found: Unsupported route"})";
inline constexpr char kBadGatewayBody[] = R"({"error": "Bad Gateway: Backend connection failed"})";
// A request body in a transfer coding other than chunked (RFC 9112 6.1).
inline constexpr char kNotImplementedBody[] = R"({"error": "Not Implemented: Unsupported transfer coding"})";

// Appends the five CORS headers with `consoleOrigin`; replaces nothing.
void addCorsHeaders(httplib::Response& response, const std::string& consoleOrigin);

// Sets `status` and `body` as "application/json", dropping any body and
// Content-Type set before; other headers stay.
void setErrorReply(httplib::Response& response, int status, const char* body);

// OPTIONS on any path: CORS set and 204.
void handlePreflight(httplib::Response& response, const std::string& consoleOrigin);

// Runs on every reply of status 400 or more: a 404 gets the JSON body.
void applyNotFoundBody(httplib::Response& response);

// An exception escaped a handler: 500 with its message in "EXCEPTION_WHAT"
// (CR and LF written as "\r" and "\n"); headers set before stay.
void replyToEscapedException(httplib::Response& response, const std::exception_ptr& error);

}  // namespace zerith
