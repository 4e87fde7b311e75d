// What the connection loop knows of the request it is serving, for the
// handlers that pass it on byte for byte: the head as it arrived, the client
// stream, how the body is framed and whether it has been read. The library's
// request object holds decoded header values and no body (the loop keeps the
// body on the wire until a handler has checked the request and asks for it).
// One per request, in the fiber that serves it; currentExchange() finds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/metrics.h"
#include "proxy/http/request_head.h"

namespace zerith {

class ConnectionStream;
class ClientStream;

struct Exchange {
  // None, Length (contentLength bytes), Chunked, Invalid (framing headers that
  // could be read more than one way), Unsupported (a transfer coding other
  // than chunked).
  using Framing = BodyFraming::Kind;

  std::string_view head;               // request line and headers up to the empty line
  ConnectionStream* client = nullptr;  // the body follows the head here; answers go here
  ClientStream* clientSocket = nullptr;  // the client's stream under `client`
  Framing framing = Framing::None;
  std::uint64_t contentLength = 0;
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool clientIsHttp10 = false;

  // Whether the connection ends after this answer, as far as known when the
  // answer head is written: the client asked for it, or it is the last
  // request the connection may carry.
  bool closeRequested = false;
  // "timeout=5, max=100": what the library says of a kept connection.
  std::string_view keepAliveValue;

  // Set by the handler that forwards the body.
  bool bodyRead = false;
  // The handler has written the whole answer itself; what the library writes
  // afterwards for this request is dropped.
  bool answerRelayed = false;
  // The connection must end after this request (an answer cut short, a body
  // left unread).
  bool mustClose = false;
  std::uint64_t relayedBytes = 0;  // answer bytes written by the handler
  std::uint64_t bodyBytes = 0;     // request body bytes read by the handler

  // What the request was and how it went, for metrics and the access log:
  // noted when the answer head is written.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point arrived = std::chrono::system_clock::now();
  std::string_view clientAddress;  // the connection's peer
  RouteKind route = RouteKind::Other;
  int status = 0;
  std::string method;
  std::string host;        // the Host header
  std::string instanceId;  // Zerith-Instance-Id on the SDK route, the host's first label on the web route
  // Time from the start of a forwarding to the instance's answer head; zero
  // when nothing was forwarded.
  std::chrono::steady_clock::duration forwardDuration{0};

  // True while the body still waits on the wire.
  bool bodyPending() const { return framing != Framing::None && !bodyRead; }
};

// The exchange of the request being served in this fiber, or null outside
// of the connection loop.
Exchange* currentExchange();

// Makes `exchange` the current one for the lifetime of the guard.
class CurrentExchange {
 public:
  explicit CurrentExchange(Exchange& exchange);
  ~CurrentExchange();
  CurrentExchange(const CurrentExchange&) = delete;
  CurrentExchange& operator=(const CurrentExchange&) = delete;

 private:
  Exchange* previous;
};

}  // namespace zerith
