#include "proxy/http/connection_loop.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "proxy/net/fiber.h"

namespace zerith {

namespace {

// The library says "Connection: close" after every error answer and does not
// tell its caller; requests already sent behind such an answer must not be
// served, since the client takes them as never received. The header writer is
// shared by all connections, so the note is kept per fiber: it is read in the
// fiber that has just written the answer. So is the current exchange.
constexpr std::size_t kAnswerClosesSlot = 0;
constexpr std::size_t kExchangeSlot = 1;

void setAnswerClosesConnection(bool closes) {
  Fiber::local(kAnswerClosesSlot) = closes ? &Fiber::local(kAnswerClosesSlot) : nullptr;
}

}  // namespace

ssize_t writeHeadersNotingClose(httplib::Stream& stream, httplib::Headers& headers) {
  auto [begin, end] = headers.equal_range("Connection");
  for (auto header = begin; header != end; ++header) {
    if (httplib::detail::case_ignore::equal(header->second, "close")) setAnswerClosesConnection(true);
  }
  return httplib::detail::write_headers(stream, headers);
}

void forgetAnswerClosesConnection() { setAnswerClosesConnection(false); }

bool answerClosesConnection() { return Fiber::local(kAnswerClosesSlot) != nullptr; }

Exchange* currentExchange() { return static_cast<Exchange*>(Fiber::local(kExchangeSlot)); }

CurrentExchange::CurrentExchange(Exchange& exchange) : previous(currentExchange()) {
  Fiber::local(kExchangeSlot) = &exchange;
}

CurrentExchange::~CurrentExchange() { Fiber::local(kExchangeSlot) = previous; }

void takeBodyFromLibrary(httplib::Request& request, Exchange& exchange) {
  exchange.clientIsHttp10 = request.version == "HTTP/1.0";
  // The library has percent-decoded every header value, and a decoded "%00"
  // cuts a value short: what the gateway checks would not be what it
  // forwards. Its view gets the values as they arrived.
  const std::vector<HeaderLine> lines = headerLines(exchange.head);
  request.headers.clear();
  for (const HeaderLine& line : lines) request.headers.emplace(std::string(line.name), std::string(line.value));

  const BodyFraming framing = requestBodyFraming(lines, exchange.clientIsHttp10);
  exchange.framing = framing.kind;
  exchange.contentLength = framing.length;
  exchange.expectContinue = httplib::detail::case_ignore::equal(request.get_header_value("Expect"), "100-continue");

  // Connection options are case-insensitive; the library sees only "close"
  // in lower case and only "Keep-Alive" as written there.
  bool close = false;
  bool keepAlive = false;
  for (std::string_view option : connectionOptions(lines)) {
    close = close || equalsIgnoringCase(option, "close");
    keepAlive = keepAlive || equalsIgnoringCase(option, "keep-alive");
  }
  if (close || (exchange.clientIsHttp10 && !keepAlive)) {
    exchange.closeRequested = true;
    exchange.mustClose = true;
    // The library's own answers then say so.
    request.headers.erase("Connection");
    request.headers.emplace("Connection", "close");
  }

  for (const char* name : {"Content-Length", "Transfer-Encoding", "Expect", "Content-Type", "Content-Encoding"}) {
    request.headers.erase(name);
  }
  request.headers.emplace("Content-Length", "0");
  request.ranges.clear();
}

ConnectionStream::ConnectionStream(httplib::Stream& socketStream, std::string held)
    : socketStream(socketStream), held(std::move(held)) {}

bool ConnectionStream::is_readable() const { return offset < held.size() || socketStream.is_readable(); }

bool ConnectionStream::wait_readable() const { return offset < held.size() || socketStream.wait_readable(); }

bool ConnectionStream::wait_writable() const { return socketStream.wait_writable(); }

bool ConnectionStream::is_peer_alive() const { return socketStream.is_peer_alive(); }

ssize_t ConnectionStream::read(char* data, size_t size) {
  if (offset < held.size()) {
    std::size_t count = std::min(size, held.size() - offset);
    std::memcpy(data, held.data() + offset, count);
    offset += count;
    return static_cast<ssize_t>(count);
  }
  return socketStream.read(data, size);
}

ssize_t ConnectionStream::write(const char* data, size_t size) {
  if (droppingWrites) return static_cast<ssize_t>(size);
  ssize_t count = socketStream.write(data, size);
  if (count > 0) writtenBytes += static_cast<std::uint64_t>(count);
  return count;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  socketStream.get_remote_ip_and_port(ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  socketStream.get_local_ip_and_port(ip, port);
}

socket_t ConnectionStream::socket() const { return socketStream.socket(); }

time_t ConnectionStream::duration() const { return socketStream.duration(); }

void ConnectionStream::set_read_timeout(time_t seconds, time_t microseconds) {
  socketStream.set_read_timeout(seconds, microseconds);
}

std::string ConnectionStream::takeUnread() {
  std::string rest = held.substr(offset);
  held.clear();
  offset = 0;
  return rest;
}

void ConnectionStream::hold(std::string bytes) {
  held = std::move(bytes);
  offset = 0;
}

}  // namespace zerith
