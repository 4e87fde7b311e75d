#include "proxy/forwarding.h"

#include <cassert>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "access/address_router.h"
#include "common/http_library.h"
#include "proxy/http/answer_head.h"
#include "proxy/http/chunked_body_reader.h"
#include "proxy/http/fiber_stream.h"
#include "proxy/http/connection_loop.h"
#include "proxy/replies.h"
#include "proxy/http/request_head.h"

namespace zerith {

namespace {

// An array rather than a pointer, so that sizeof counts it: 26 bytes with the terminating zero, of
// which 25 are sent.
constexpr char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Headers of one hop only (RFC 9110 section 7.6.1), never passed on.
constexpr std::string_view kHopByHopHeaders[] = {"Connection", "Keep-Alive",        "Proxy-Connection",
                                                 "TE",         "Transfer-Encoding", "Upgrade"};
// The instance gets the gateway's own values of these, never a client's.
constexpr std::string_view kAddressHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// The range form serves both the fixed tables and the options gathered from a message; an empty
// range matches nothing.
bool isOneOf(std::string_view name, const std::string_view* begin, const std::string_view* end) {
  for (const std::string_view* candidate = begin; candidate != end; ++candidate) {
    if (equalsIgnoringCase(name, *candidate)) return true;
  }
  return false;
}

template <std::size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  return isOneOf(name, names, names + N);
}

// A client header that an instance could take for one of the gateway's
// address headers: servers that hand headers to applications as variables
// (CGI, WSGI, PHP) read "-" as "_" and ignore letter case, so "Remote-Addr"
// would stand in for REMOTE_ADDR there.
bool isAddressHeader(std::string_view name) {
  for (std::string_view variable : kAddressHeaders) {
    if (name.size() != variable.size()) continue;
    std::size_t at = 0;
    for (; at < name.size(); ++at) {
      const char c = name[at] == '-' ? '_' : name[at];
      if (!equalsIgnoringCase(std::string_view(&c, 1), variable.substr(at, 1))) break;
    }
    if (at == name.size()) return true;
  }
  return false;
}

bool isHopByHop(std::string_view name, const std::vector<std::string_view>& options) {
  return isOneOf(name, kHopByHopHeaders) || isOneOf(name, options.data(), options.data() + options.size());
}

bool hasHeader(const std::vector<HeaderLine>& lines, std::string_view name) {
  for (const HeaderLine& line : lines) {
    if (equalsIgnoringCase(line.name, name)) return true;
  }
  return false;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The request head for the instance: the client's header lines as they came,
// less those of this hop, the framing (the body is framed anew), Expect (the
// gateway answered it) and Host; then the gateway's address headers and the
// defaults of an HTTP client where the client sent none. A connection that
// may serve further requests goes without "Connection: close".
std::string instanceRequestHead(const ForwardTarget& forward, const Exchange& exchange, const httplib::Request& request,
                                const std::string& address, bool sendsBody, bool keepConnection) {
  std::vector<HeaderLine> lines = headerLines(exchange.head);
  std::vector<std::string_view> options = connectionOptions(lines);
  std::string head;
  head.reserve(exchange.head.size() + 256);
  head.append(forward.method).append(" ").append(forward.target).append(" HTTP/1.1\r\n");
  for (const HeaderLine& line : lines) {
    if (isHopByHop(line.name, options) || isAddressHeader(line.name) ||
        equalsIgnoringCase(line.name, "Content-Length") || equalsIgnoringCase(line.name, "Expect") ||
        equalsIgnoringCase(line.name, "Host")) {
      continue;
    }
    head.append(line.name).append(": ").append(line.value).append("\r\n");
  }
  appendHeader(head, "REMOTE_ADDR", request.remote_addr);
  appendHeader(head, "REMOTE_PORT", std::to_string(request.remote_port));
  appendHeader(head, "LOCAL_ADDR", request.local_addr);
  appendHeader(head, "LOCAL_PORT", std::to_string(request.local_port));
  appendHeader(head, "Host", httplib::detail::make_host_and_port_string(address, forward.port, false));
  if (!hasHeader(lines, "Accept")) appendHeader(head, "Accept", "*/*");
  if (!hasHeader(lines, "Accept-Encoding")) appendHeader(head, "Accept-Encoding", "");
  if (!hasHeader(lines, "User-Agent")) appendHeader(head, "User-Agent", "cpp-httplib/" CPPHTTPLIB_VERSION);
  if (!keepConnection) appendHeader(head, "Connection", "close");
  if (sendsBody && exchange.framing == Exchange::Framing::Length) {
    appendHeader(head, "Content-Length", std::to_string(exchange.contentLength));
  } else if (sendsBody && exchange.framing == Exchange::Framing::Chunked) {
    appendHeader(head, "Transfer-Encoding", "chunked");
  } else if (forward.method == "POST") {
    appendHeader(head, "Content-Length", "0");
  }
  head += "\r\n";
  return head;
}

enum class BodyResult { Sent, ClientFailed, ClientTooSlow, TooLarge, InstanceFailed };

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// `data` framed as one chunk of a chunked body, in `chunk`.
void frameChunk(const char* data, std::size_t size, std::string& chunk) {
  chunk = http_library::toHex(size) + "\r\n";
  chunk.append(data, size).append("\r\n");
}

// Streams the client's body to the instance as it arrives: a length as it is,
// chunks as chunks of the same content.
BodyResult relayRequestBody(Exchange& exchange, httplib::Stream& instance, std::uint64_t limit) {
  if (exchange.framing == Exchange::Framing::Length && exchange.contentLength > limit) return BodyResult::TooLarge;
  bool instanceFailed = false;
  http_library::ReadResult result;
  if (exchange.framing == Exchange::Framing::Length) {
    result = http_library::readWithLength(*exchange.client, exchange.contentLength, limit,
                                          [&](const char* data, size_t size, size_t, size_t) {
                                            exchange.bodyBytes += size;
                                            instanceFailed = instance.write(data, size) < 0;
                                            return !instanceFailed;
                                          });
  } else {
    std::string chunk;
    result = readChunkedBody(*exchange.client, limit, [&](const char* data, std::size_t size) {
      exchange.bodyBytes += size;
      frameChunk(data, size, chunk);
      instanceFailed = instance.write(chunk.data(), chunk.size()) < 0;
      return !instanceFailed;
    });
    if (result == http_library::ReadResult::Success && instance.write("0\r\n\r\n", 5) < 0) {
      instanceFailed = true;
    }
  }
  if (instanceFailed) return BodyResult::InstanceFailed;
  if (result == http_library::ReadResult::PayloadTooLarge) return BodyResult::TooLarge;
  if (result != http_library::ReadResult::Success) {
    return exchange.clientSocket->readTimedOut() ? BodyResult::ClientTooSlow : BodyResult::ClientFailed;
  }
  exchange.bodyRead = true;
  return BodyResult::Sent;
}

struct AnswerHead {
  std::string bytes;  // the head, then whatever of the body came with it
  std::size_t length = 0;
  StatusLine status;     // views into `bytes`
  bool anyByte = false;  // something came, if only an interim answer
};

// Reads the instance's answer head, passing over interim (1xx) answers. The
// whole head must come within `budget`, however the instance spreads it out:
// each interim answer or piece of a head would otherwise start the read
// timeout anew.
bool readAnswerHead(httplib::Stream& instance, std::chrono::seconds budget, AnswerHead& answer) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool timeoutShortened = false;
  std::size_t interimAnswers = 0;
  char buffer[16 * 1024];
  for (;;) {
    AnswerHeadScan scan = scanAnswerHead(answer.bytes, interimAnswers);
    if (scan.state == AnswerHeadScan::State::Invalid) return false;
    answer.bytes.erase(0, scan.begin);
    if (scan.state == AnswerHeadScan::State::Complete) {
      answer.length = scan.length;
      answer.status = *parseStatusLine(startLine(std::string_view(answer.bytes).substr(0, answer.length)));
      if (timeoutShortened) instance.set_read_timeout(budget.count(), 0);  // the body's reads
      return true;
    }
    interimAnswers = scan.interimAnswers;
    if (!answer.bytes.empty() || interimAnswers > 0) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      instance.set_read_timeout(static_cast<time_t>(left.count() / 1000000),
                                static_cast<time_t>(left.count() % 1000000));
      timeoutShortened = true;
    }
    ssize_t received = instance.read(buffer, sizeof buffer);
    if (received <= 0) return false;
    answer.anyByte = true;
    answer.bytes.append(buffer, static_cast<std::size_t>(received));
  }
}

// The instance's 404 goes out with the gateway's body: its headers are
// copied, its body is never read.
void keepNotFoundHeaders(const std::vector<HeaderLine>& lines, httplib::Response& response) {
  std::vector<std::string_view> options = connectionOptions(lines);
  for (const HeaderLine& line : lines) {
    // Length and content coding describe the body that is left behind, and would be wrong for the
    // one that replaces it.
    if (isHopByHop(line.name, options) || equalsIgnoringCase(line.name, "Content-Length") ||
        equalsIgnoringCase(line.name, "Content-Encoding")) {
      continue;
    }
    // Adds beside existing entries instead of replacing them, so a header sent twice, such as
    // Set-Cookie, is kept twice. The strings are copies because the answer's buffer ends with the
    // forwarding.
    response.headers.emplace(std::string(line.name), std::string(line.value));
  }
}

// Writes the answer head to the client and streams the body behind it.
// Whether the instance's answer was read to its end and nothing followed it.
bool relayAnswer(Exchange& exchange, const AnswerHead& answer, const AnswerFraming& framing,
                 const std::vector<HeaderLine>& lines, httplib::Stream& instance, const httplib::Response& response) {
  ConnectionStream& client = *exchange.client;
  const bool chunkedToClient =
      (framing.kind == AnswerFraming::Kind::Chunked || framing.kind == AnswerFraming::Kind::UntilClose) &&
      !exchange.clientIsHttp10;
  if ((framing.kind == AnswerFraming::Kind::Chunked || framing.kind == AnswerFraming::Kind::UntilClose) &&
      exchange.clientIsHttp10) {
    exchange.mustClose = true;  // the body ends where the connection does
  }
  const bool closes = exchange.closeRequested || exchange.mustClose || exchange.bodyPending();

  std::string out;
  out.reserve(answer.length + 512);
  out.append("HTTP/1.1 ").append(answer.status.status).append(" ").append(answer.status.reason).append("\r\n");
  std::vector<std::string_view> options = connectionOptions(lines);
  for (const HeaderLine& line : lines) {
    if (isHopByHop(line.name, options)) continue;
    if (framing.kind != AnswerFraming::Kind::None && equalsIgnoringCase(line.name, "Content-Length")) continue;
    out.append(line.name).append(": ").append(line.value).append("\r\n");
  }
  for (const auto& [name, value] : response.headers) appendHeader(out, name, value);  // the gateway's CORS set
  if (framing.kind == AnswerFraming::Kind::Length) appendHeader(out, "Content-Length", std::to_string(framing.length));
  if (chunkedToClient) appendHeader(out, "Transfer-Encoding", "chunked");
  if (closes) {
    appendHeader(out, "Connection", "close");
  } else {
    appendHeader(out, "Keep-Alive", exchange.keepAliveValue);
  }
  out += "\r\n";

  // Body bytes that came with the head are read first.
  ConnectionStream body(instance, answer.bytes.substr(answer.length));
  bool clientFailed = false;
  auto send = [&](const char* data, std::size_t size) {
    clientFailed = clientFailed || client.write(data, size) < 0;
    exchange.relayedBytes += size;
    return !clientFailed;
  };
  // A short answer that is all there goes out in one write with its head.
  if (framing.kind == AnswerFraming::Kind::Length && body.unread().size() == framing.length) {
    out.append(body.unread());
    send(out.data(), out.size());
    exchange.answerRelayed = true;
    if (clientFailed) exchange.mustClose = true;
    return !clientFailed;
  }
  send(out.data(), out.size());
  exchange.answerRelayed = true;

  using http_library::ReadResult;
  ReadResult result = ReadResult::Success;
  std::string chunk;
  auto forward = [&](const char* data, size_t size, size_t, size_t) {
    if (!chunkedToClient) return send(data, size);
    frameChunk(data, size, chunk);
    return send(chunk.data(), chunk.size());
  };
  if (!clientFailed) {
    if (framing.kind == AnswerFraming::Kind::Length) {
      result = http_library::readWithLength(body, framing.length, kNoLimit, forward);
    } else if (framing.kind == AnswerFraming::Kind::Chunked) {
      result = http_library::readChunked(body, kNoLimit, forward);
    } else if (framing.kind == AnswerFraming::Kind::UntilClose) {
      result = http_library::readUntilClose(body, kNoLimit, forward);
    }
  }
  bool complete = result == ReadResult::Success && !clientFailed;
  if (complete && chunkedToClient) complete = send("0\r\n\r\n", 5);
  // An answer cut short must look cut short: the connection ends without the
  // rest of its length or its last chunk.
  if (!complete) exchange.mustClose = true;
  return complete && body.unread().empty();
}

// Whether an instance connection may carry another request after this
// answer: HTTP/1.1, not told to close, and framed by more than its end.
bool answerKeepsConnection(const AnswerHead& answer, const AnswerFraming& framing,
                           const std::vector<HeaderLine>& lines) {
  if (answer.bytes.compare(0, 8, "HTTP/1.1") != 0 || framing.kind == AnswerFraming::Kind::UntilClose) return false;
  for (std::string_view option : connectionOptions(lines)) {
    if (equalsIgnoringCase(option, "close")) return false;
  }
  return true;
}

}  // namespace

bool forwardToInstance(const AddressRouter& routes, const ForwardTarget& forward, const ForwardLimits& limits,
                       const httplib::Request& request, httplib::Response& response) {
  Exchange* exchange = currentExchange();
  assert(exchange != nullptr && exchange->client != nullptr);
  std::optional<RouteInfo> route = routes.getRoute(forward.instanceId);
  if (!route || route->token != forward.token) {
    setErrorReply(response, 403, kInvalidInstanceBody);
    return false;
  }

  const auto started = std::chrono::steady_clock::now();
  InstanceConnection connection(route->localAddress, forward.port, limits.timeouts);
  if (!connection.connected()) {
    setErrorReply(response, 502, kBadGatewayBody);
    return false;
  }
  auto seconds = [](std::chrono::seconds value) { return SocketTimeout{static_cast<time_t>(value.count()), 0}; };

  // A GET or HEAD goes without its body, which then stays unread.
  const bool sendsBody = forward.method == "POST" && exchange->framing != Exchange::Framing::None;
  std::string head =
      instanceRequestHead(forward, *exchange, request, route->localAddress, sendsBody, connection.mayBeKept());
  std::optional<FiberStream> instance;
  AnswerHead answer;
  for (int attempt = 0;; ++attempt) {
    instance.emplace(connection.io(), seconds(limits.timeouts.read), seconds(limits.timeouts.write),
                     WriteMode::Coalesced);
    bool sent = instance->write(head.data(), head.size()) >= 0;
    if (sent && sendsBody) {
      if (exchange->expectContinue && exchange->client->write(kContinueLine, sizeof kContinueLine - 1) < 0) {
        exchange->mustClose = true;
        return false;
      }
      // While the body comes, what the instance has not been sent yet goes
      // on whenever the client makes the relay wait; and the client keeps up
      // the minimum rate.
      const Clock::time_point bodyStart = Clock::now();
      const std::uint64_t rate = std::max<std::uint64_t>(limits.minBodyBytesPerSecond, 1);
      FiberStream& toInstance = *instance;
      exchange->clientSocket->setReadWaitHooks([&toInstance] { return toInstance.flush(); },
                                               [exchange, bodyStart, rate] {
                                                 return bodyStart + std::chrono::seconds(1) +
                                                        std::chrono::microseconds(exchange->bodyBytes * 1000000 / rate);
                                               });
      BodyResult result = relayRequestBody(*exchange, *instance, limits.maxRequestBodyBytes);
      exchange->clientSocket->clearReadWaitHooks();
      switch (result) {
        case BodyResult::Sent:
          break;
        case BodyResult::TooLarge:
          response.status = 413;
          return false;
        case BodyResult::ClientFailed:
          response.status = 400;
          return false;
        case BodyResult::ClientTooSlow:
          response.status = 408;
          return false;
        case BodyResult::InstanceFailed:
          setErrorReply(response, 502, kBadGatewayBody);
          return false;
      }
    }
    if (sent && readAnswerHead(*instance, limits.timeouts.read, answer)) break;
    // An idle connection that the instance closed just as the request went
    // out costs nothing but a new connection for a request that may be sent
    // twice; any other request may have reached the instance, and is not.
    const bool resend = attempt == 0 && connection.reused() && !sendsBody && !answer.anyByte &&
                        !instance->readTimedOut() && (forward.method == "GET" || forward.method == "HEAD");
    if (!resend || !connection.reconnect()) {
      setErrorReply(response, 502, kBadGatewayBody);
      return false;
    }
    answer = AnswerHead{};
  }
  exchange->forwardDuration = std::chrono::steady_clock::now() - started;
  std::vector<HeaderLine> lines = headerLines(std::string_view(answer.bytes).substr(0, answer.length));
  std::optional<AnswerFraming> framing = answerFraming(lines, answer.status.code, forward.method == "HEAD");
  if (!framing) {
    setErrorReply(response, 502, kBadGatewayBody);
    return false;
  }
  response.status = answer.status.code;
  const bool requestDone = !sendsBody || exchange->bodyRead;
  if (answer.status.code == 404) {
    // Its body is not read: only an empty one leaves the connection clean.
    const bool empty = framing->kind == AnswerFraming::Kind::None ||
                       (framing->kind == AnswerFraming::Kind::Length && framing->length == 0);
    if (requestDone && empty && answer.bytes.size() == answer.length && !instance->is_readable() &&
        answerKeepsConnection(answer, *framing, lines)) {
      connection.keepForReuse();
    }
    keepNotFoundHeaders(lines, response);
    return true;
  }
  writeEmptyLineOf(forward.emptyLine);
  const bool answerDone = relayAnswer(*exchange, answer, *framing, lines, *instance, response);
  if (requestDone && answerDone && !instance->is_readable() && answerKeepsConnection(answer, *framing, lines)) {
    connection.keepForReuse();
  }
  exchange->client->dropWrites(true);  // the library's own answer for this request
  return true;
}

}  // namespace zerith
