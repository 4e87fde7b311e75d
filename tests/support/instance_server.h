// Test peers that speak HTTP/1.1 on raw TCP sockets, so a test sees and sends
// exactly the bytes on the wire: duplicate headers, header-name case, framing.
//
//   InstanceServer  a database-instance stand-in on one loopback address and
//                   port (for example 127.0.0.2:6666 or :5001). It is
//                   listening when the constructor returns, serves each
//                   connection on a thread of its own (one request per
//                   connection), records every request as it arrived and
//                   answers with the InstanceReply the test chose: any status,
//                   repeated headers, any body, chunked or not, slow, never,
//                   or cut off halfway. All members are safe to call from any
//                   thread while requests run.
//   exchange()      a raw client: writes request bytes as given and reads one
//                   reply.
//
// Every wait is bounded; the destructor ends the connections still open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zerith::testing {

struct HeaderLine {
  std::string name;   // as sent, letter case kept
  std::string value;  // as sent, without the spaces around it
};

// One HTTP message as it crossed the wire.
struct HttpMessage {
  std::string startLine;            // "POST /query?x=1 HTTP/1.1" or "HTTP/1.1 200 OK"
  std::vector<HeaderLine> headers;  // every header line, in arrival order
  std::string body;                 // de-chunked when it came chunked
  bool chunked = false;             // the body came in chunked framing

  std::string method() const;  // requests: first word of the start line
  std::string target() const;  // requests: the raw request target
  int status() const;          // replies: the status code, or -1

  // Header names are matched without regard to letter case.
  std::size_t count(const std::string& name) const;
  std::string value(const std::string& name) const;  // first value, or ""
  std::vector<std::string> values(const std::string& name) const;
};

struct InstanceReply {
  enum class Framing {
    contentLength,  // adds "Content-Length: <body size>"
    chunked,        // adds "Transfer-Encoding: chunked" and sends the body in chunks
    asGiven,        // adds nothing; the body follows the headers, then the connection closes
  };
  enum class Delivery {
    whole,              // the whole reply, then close
    never,              // reads the request, then keeps the connection open and silent
    closeWithoutReply,  // reads the request, then closes
    closeHalfway,       // status line, headers and half the body, then closes
  };

  int status = 200;
  std::vector<HeaderLine> headers;  // sent in this order, duplicates kept
  std::string body;
  Framing framing = Framing::contentLength;
  Delivery delivery = Delivery::whole;
  std::chrono::milliseconds delay{0};  // wait before replying
};

class InstanceServer {
 public:
  // Binds and listens on address:port; throws std::runtime_error if it cannot.
  InstanceServer(std::string address, int port, InstanceReply reply = {});
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // The reply for requests that arrive from now on.
  void setReply(InstanceReply reply);

  // Requests read completely so far, in the order they were read.
  std::vector<HttpMessage> requests() const;
  std::size_t requestCount() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int connection);

  const std::string address_;
  const int port_;
  int listener_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  InstanceReply reply_;                  // guarded by mutex_
  std::vector<HttpMessage> requests_;    // guarded by mutex_
  std::vector<int> openConnections_;     // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_

  std::thread acceptor_;
};

// Connects to host:port, writes `request` as given and reads one reply (no
// body is read for a HEAD request or a 1xx, 204 or 304 status). Nothing when
// the connection fails, closes before a complete reply, or the timeout passes.
// `localPort`, when given, receives the client side's port.
std::optional<HttpMessage> exchange(const std::string& host, int port, const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    int* localPort = nullptr);

}  // namespace zerith::testing
