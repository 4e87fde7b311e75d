// The loop that serves one accepted connection, shared by the gateway's plain
// and TLS servers in place of the library's. It keeps the library's keep-alive
// wait, request count limit and request processing, and adds two rules: a
// request whose bytes the stream already holds (pipelining) is served without
// waiting on the socket, and after an answer that says "Connection: close" the
// connection ends, as the client was told. Thread-safety as for the library's
// server: each connection is served on one worker thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <utility>

namespace zerith {

// The library's header writer, also noting on the calling thread whether the
// headers it wrote say "Connection: close".
ssize_t writeHeadersNotingClose(httplib::Stream& stream, httplib::Headers& headers);
// Forgets what the last answer on this thread said about its connection.
void forgetAnswerClosesConnection();
// Whether the last answer written on this thread since the call above said
// "Connection: close".
bool answerClosesConnection();

// Shuts down and closes an accepted connection's socket at the end of scope.
class ClosingSocket {
 public:
  explicit ClosingSocket(socket_t sock) : sock(sock) {}
  ~ClosingSocket() {
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
  }
  ClosingSocket(const ClosingSocket&) = delete;
  ClosingSocket& operator=(const ClosingSocket&) = delete;

 private:
  const socket_t sock;
};

template <typename LibraryServer>  // httplib::Server or httplib::SSLServer
class ConnectionLoopServer : public LibraryServer {
 public:
  template <typename... Arguments>
  explicit ConnectionLoopServer(Arguments&&... arguments) : LibraryServer(std::forward<Arguments>(arguments)...) {
    this->set_header_writer(writeHeadersNotingClose);
  }

 protected:
  // Serves the requests of the connection `sock` read through `stream`, one
  // after the other; `setupRequest` (may be empty) sees each request before
  // its handler. Returns whether the last request was served.
  bool serveConnection(httplib::Stream& stream, socket_t sock,
                       const std::function<void(httplib::Request&)>& setupRequest) {
    std::string remoteAddress;
    int remotePort = 0;
    httplib::detail::get_remote_ip_and_port(sock, remoteAddress, remotePort);
    std::string localAddress;
    int localPort = 0;
    httplib::detail::get_local_ip_and_port(sock, localAddress, localPort);

    bool served = false;
    for (std::size_t remaining = this->keep_alive_max_count_; remaining > 0; --remaining) {
      if (!stream.is_readable() && !httplib::detail::keep_alive(this->svr_sock_, sock, this->keep_alive_timeout_sec_)) {
        break;
      }
      bool connectionClosed = false;
      forgetAnswerClosesConnection();
      served = this->process_request(stream, remoteAddress, remotePort, localAddress, localPort, remaining == 1,
                                     connectionClosed, setupRequest);
      if (!served || connectionClosed || answerClosesConnection()) break;
    }
    return served;
  }
};

}  // namespace zerith
