// The loop that serves the requests of one client connection once its front
// has a whole request head for it, shared by the plain and the TLS server in
// place of the library's own loop; it runs in a fiber of the connection's
// event loop. It keeps the library's
// request parsing, routing, replies, keep-alive timeout and request count
// limit, and adds:
//  - a request is served only when its whole head is there; bytes of a next
//    request that arrived with this one are served without waiting, an
//    unfinished next head goes back to the front to wait without a fiber;
//  - after an answer that says "Connection: close" the connection ends, as the
//    client was told;
//  - the request body stays on the wire for the handler, which reads it only
//    once it has checked the request (see exchange.h); a body left unread ends
//    the connection after the answer.
// Thread-safety as for the library's server: each connection is served in one
// fiber at a time.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_library.h"
#include <atomic>

#include "proxy/net/client_connection.h"
#include "proxy/http/exchange.h"
#include "proxy/http/fiber_stream.h"
#include "proxy/http/request_head.h"

namespace zerith {

// The library's header writer, also noting in the calling fiber whether the
// headers it wrote say "Connection: close".
ssize_t writeHeadersNotingClose(httplib::Stream& stream, httplib::Headers& headers);
// Forgets what the last answer in this fiber said about its connection.
void forgetAnswerClosesConnection();
// Whether the last answer written in this fiber since the call above said
// "Connection: close".
bool answerClosesConnection();

// Gives the library's view of the request the header values as they arrived
// (the library percent-decodes them), reads how the body is framed and what
// the connection options ask into `exchange`, and hides the body from the
// library (its view has "Content-Length: 0" and no Expect, Range,
// Content-Type or Content-Encoding), so that the library neither reads nor
// refuses it nor answers "100 Continue" before the handler has checked the
// request.
void takeBodyFromLibrary(httplib::Request& request, Exchange& exchange);

// A client connection's stream that first serves bytes already read (a
// request head, perhaps more) and then reads the socket stream. Writes can be
// dropped while the library writes an answer that a handler has already sent.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(httplib::Stream& socketStream, std::string held);

  bool is_readable() const override;
  bool wait_readable() const override;
  bool wait_writable() const override;
  bool is_peer_alive() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;
  time_t duration() const override;
  void set_read_timeout(time_t seconds, time_t microseconds) override;

  // The held bytes not read yet.
  std::string_view unread() const { return std::string_view(held).substr(offset); }
  // Bytes written to the client, not counting dropped ones.
  std::uint64_t written() const { return writtenBytes; }
  // Takes the held bytes not read yet; nothing stays held.
  std::string takeUnread();
  // Holds `bytes` to be read first.
  void hold(std::string bytes);
  void dropWrites(bool drop) { droppingWrites = drop; }

 private:
  httplib::Stream& socketStream;
  std::string held;
  std::size_t offset = 0;
  bool droppingWrites = false;
  std::uint64_t writtenBytes = 0;
};

template <typename LibraryServer>  // httplib::Server or httplib::SSLServer
class ConnectionLoopServer : public LibraryServer {
 public:
  template <typename... Arguments>
  explicit ConnectionLoopServer(Arguments&&... arguments) : LibraryServer(std::forward<Arguments>(arguments)...) {
    this->set_header_writer(writeHeadersNotingClose);
  }

  time_t readTimeoutSeconds() const { return this->read_timeout_sec_; }
  time_t writeTimeoutSeconds() const { return this->write_timeout_sec_; }
  time_t keepAliveTimeoutSeconds() const { return this->keep_alive_timeout_sec_; }

  // Sees every request once it has been answered (on the serving thread).
  // Set before the server serves.
  void setRequestObserver(std::function<void(const Exchange&)> observer) { requestObserver = std::move(observer); }

 protected:
  // Serves the requests whose whole heads are in `connection.buffered`, read
  // further through `socketStream`; `takeSocketBuffered` hands over what the
  // socket stream has read but not served. `setupRequest` (may be empty) sees
  // each request before its handler. Returns whether the connection stays
  // open; then `connection.buffered` holds the start of the next request.
  bool serveRequests(ClientConnection& connection, const std::atomic<bool>& draining, ClientStream& socketStream,
                     const std::function<std::string()>& takeSocketBuffered,
                     const std::function<void(httplib::Request&)>& setupRequest) {
    if (connection.remotePort == 0) {
      http_library::getRemoteAddress(connection.fd, connection.remoteAddress, connection.remotePort);
      http_library::getLocalAddress(connection.fd, connection.localAddress, connection.localPort);
    }
    ConnectionStream stream(socketStream, std::move(connection.buffered));
    connection.buffered.clear();
    const std::string keepAliveValue = "timeout=" + std::to_string(this->keep_alive_timeout_sec_) +
                                       ", max=" + std::to_string(this->keep_alive_max_count_);
    for (;;) {
      Exchange exchange;
      exchange.client = &stream;
      exchange.clientSocket = &socketStream;
      exchange.clientAddress = connection.remoteAddress;
      exchange.head = stream.unread().substr(0, scanHead(stream.unread()).length);
      // While the gateway drains, every answer says that its connection ends.
      const bool lastRequest = connection.requestsServed + 1 >= this->keep_alive_max_count_ ||
                               draining.load(std::memory_order_acquire);
      exchange.keepAliveValue = keepAliveValue;
      const std::uint64_t writtenBefore = stream.written();
      CurrentExchange current(exchange);
      forgetAnswerClosesConnection();
      bool connectionClosed = false;
      bool served =
          this->process_request(stream, connection.remoteAddress, connection.remotePort, connection.localAddress,
                                connection.localPort, lastRequest, connectionClosed, [&](httplib::Request& request) {
                                  exchange.closeRequested = connectionClosed || lastRequest;
                                  takeBodyFromLibrary(request, exchange);
                                  if (setupRequest) setupRequest(request);
                                });
      stream.dropWrites(false);
      ++connection.requestsServed;
      if (requestObserver && exchange.status != 0) {
        if (!exchange.answerRelayed) exchange.relayedBytes = stream.written() - writtenBefore;
        requestObserver(exchange);
      }
      bool ends = !served || connectionClosed || lastRequest || exchange.mustClose || exchange.bodyPending() ||
                  (!exchange.answerRelayed && answerClosesConnection());
      if (ends) return false;
      std::string rest = stream.takeUnread() + takeSocketBuffered();
      if (scanHead(rest).state == HeadScan::State::Complete) {
        stream.hold(std::move(rest));
        continue;
      }
      connection.buffered = std::move(rest);
      return true;
    }
  }

 private:
  std::function<void(const Exchange&)> requestObserver;
};


}  // namespace zerith
