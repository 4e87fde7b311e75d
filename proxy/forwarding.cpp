#include "proxy/forwarding.h"

#include <httplib.h>

#include <cctype>
#include <optional>

#include "access/address_router.h"
#include "proxy/instance_client.h"
#include "proxy/replies.h"

namespace zerith {

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The server library keeps these out of the request headers; the instance
// gets the gateway's own values, never ones a client sent under these names.
constexpr const char* kAddressHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool isAddressHeader(const std::string& name) {
  for (const char* reserved : kAddressHeaders) {
    if (equalsIgnoringCase(name, reserved)) return true;
  }
  return false;
}

// "Host" and "Connection" stay behind. The framing headers stay behind too:
// the body that is sent is framed anew by the client (it arrived de-chunked,
// and a GET is sent without its body).
bool isLeftOutOfForwardedRequest(const std::string& name) {
  return name == "Host" || name == "Connection" || equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding") || isAddressHeader(name);
}

// The server writes its own framing and connection headers for the relayed
// body; an instance's, in any letter case, would contradict them. The body of
// a 404 is replaced by the gateway's, so its encoding no longer applies.
bool isLeftOutOfRelayedAnswer(const std::string& name, int status) {
  return equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Connection") || (status == 404 && equalsIgnoringCase(name, "Content-Encoding"));
}

// Both HTTP libraries percent-decode header values as they read them, so a
// value may come to hold CR, LF or NUL. Such a header cannot be written on the
// wire again and is left out (written, it would split the message).
bool isWritableHeader(const std::string& name, const std::string& value) {
  return httplib::detail::fields::is_field_name(name) && httplib::detail::fields::is_field_value(value);
}

httplib::Headers forwardedHeaders(const httplib::Request& request) {
  httplib::Headers headers;
  for (const auto& [name, value] : request.headers) {
    if (!isLeftOutOfForwardedRequest(name) && isWritableHeader(name, value)) headers.emplace(name, value);
  }
  headers.emplace("REMOTE_ADDR", request.remote_addr);
  headers.emplace("REMOTE_PORT", std::to_string(request.remote_port));
  headers.emplace("LOCAL_ADDR", request.local_addr);
  headers.emplace("LOCAL_PORT", std::to_string(request.local_port));
  return headers;
}

std::string multipartBoundary(const httplib::Request& request) {
  std::string contentType = request.get_header_value("Content-Type");
  std::string boundary;
  if (!httplib::detail::parse_multipart_boundary(contentType, boundary)) return std::string();
  return boundary;
}

// A name or file name inside the quotes of Content-Disposition, escaped the
// way browsers write form data.
std::string quotedParameter(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') {
      quoted += "%22";
    } else if (c == '\r') {
      quoted += "%0D";
    } else if (c == '\n') {
      quoted += "%0A";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

void appendPart(std::string& body, const std::string& boundary, const std::string& name, const std::string* fileName,
                const std::string& contentType, const httplib::Headers& partHeaders, const std::string& content) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=" + quotedParameter(name);
  if (fileName != nullptr) body += "; filename=" + quotedParameter(*fileName);
  body += "\r\n";
  if (!contentType.empty()) body += "Content-Type: " + contentType + "\r\n";
  for (const auto& [headerName, value] : partHeaders) {
    if (equalsIgnoringCase(headerName, "Content-Disposition") ||
        (!contentType.empty() && equalsIgnoringCase(headerName, "Content-Type")) ||
        !isWritableHeader(headerName, value)) {
      continue;
    }
    body += headerName + ": " + value + "\r\n";
  }
  body += "\r\n" + content + "\r\n";
}

}  // namespace

std::string reencodeMultipartBody(const httplib::Request& request) {
  std::string boundary = multipartBoundary(request);
  if (boundary.empty() || (request.form.fields.empty() && request.form.files.empty())) return std::string();

  // The library keeps text fields and files in two maps ordered by name, so
  // the parts go out in name order: the order of parts of one name is kept
  // (text fields before files), their order across names is not. Each part
  // carries its name, file name, content type, other headers and content.
  std::string body;
  auto field = request.form.fields.begin();
  auto file = request.form.files.begin();
  while (field != request.form.fields.end() || file != request.form.files.end()) {
    bool takeField =
        file == request.form.files.end() || (field != request.form.fields.end() && field->first <= file->first);
    if (takeField) {
      appendPart(body, boundary, field->second.name, nullptr, std::string(), field->second.headers,
                 field->second.content);
      ++field;
    } else {
      appendPart(body, boundary, file->second.name, &file->second.filename, file->second.content_type,
                 file->second.headers, file->second.content);
      ++file;
    }
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

bool forwardToInstance(const AddressRouter& routes, const httplib::Request& request, const std::string& method,
                       const std::string& path, const std::string& token, const std::string& instanceId, int port,
                       httplib::Response& response) {
  std::optional<RouteInfo> route = routes.getRoute(instanceId);
  if (!route || route->token != token) {
    setErrorReply(response, 403, kInvalidInstanceBody);
    return false;
  }

  InstanceClient client(route->localAddress, port);
  client.set_connection_timeout(kInstanceConnectTimeoutSeconds, 0);
  client.set_read_timeout(kInstanceReadTimeoutSeconds, 0);
  // Compressed answers are relayed as they are, with their Content-Encoding.
  client.set_decompress(false);
  // The target goes out as received; the client would otherwise escape
  // characters such as ";" "," "+" in the path.
  client.set_path_encode(false);
  // The client writes the request line and headers and then the body in two
  // writes; with Nagle's algorithm the second waits for the instance's delayed
  // acknowledgement (up to 40 ms on Linux).
  client.set_tcp_nodelay(true);

  httplib::Headers headers = forwardedHeaders(request);
  httplib::Result result;
  if (method == "POST") {
    // The incoming Content-Type is already in the list, so none is added.
    std::string multipartBody;
    if (request.is_multipart_form_data()) multipartBody = reencodeMultipartBody(request);
    const std::string& body = request.is_multipart_form_data() ? multipartBody : request.body;
    result = client.Post(path, headers, body, std::string());
  } else {
    result = client.Get(path, headers);
  }

  if (!result) {
    setErrorReply(response, 502, kBadGatewayBody);
    return false;
  }
  response.status = result->status;
  response.body = std::move(result->body);
  for (const auto& [name, value] : result->headers) {
    // Appends beside the headers already there (the CORS set), replacing none.
    if (!isLeftOutOfRelayedAnswer(name, result->status) && isWritableHeader(name, value)) {
      response.headers.emplace(name, value);
    }
  }
  // The instance has answered the client's "Range" itself; left in the
  // request, the server would cut the relayed part again or replace it by a
  // 416. The request object belongs to the server's connection loop and is
  // not const there; the handler interface only hands it out as const.
  const_cast<httplib::Request&>(request).ranges.clear();
  return true;
}

}  // namespace zerith
