#include "proxy/plain_server.h"

#include <string>

#include "proxy/blocking_socket_stream.h"

namespace zerith {

namespace {

// Whether the answer last written on this thread told the client that the
// connection ends. The library says so after every error and does not tell the
// connection loop; requests already sent behind such an answer must not be
// served, since the client takes them as never received.
thread_local bool answerClosesConnection = false;

ssize_t writeHeadersNotingClose(httplib::Stream& stream, httplib::Headers& headers) {
  auto [begin, end] = headers.equal_range("Connection");
  for (auto header = begin; header != end; ++header) {
    if (httplib::detail::case_ignore::equal(header->second, "close")) answerClosesConnection = true;
  }
  return httplib::detail::write_headers(stream, headers);
}

}  // namespace

PlainServer::PlainServer() { set_header_writer(writeHeadersNotingClose); }

bool PlainServer::process_and_close_socket(socket_t sock) {
  std::string remoteAddress;
  int remotePort = 0;
  httplib::detail::get_remote_ip_and_port(sock, remoteAddress, remotePort);
  std::string localAddress;
  int localPort = 0;
  httplib::detail::get_local_ip_and_port(sock, localAddress, localPort);

  // One stream for the whole connection: a request that arrived together with
  // the one before it (pipelining) is already in its buffer, and is served
  // without waiting for the socket.
  BlockingSocketStream stream(sock, {read_timeout_sec_, read_timeout_usec_}, {write_timeout_sec_, write_timeout_usec_});
  bool served = false;
  for (std::size_t remaining = keep_alive_max_count_; remaining > 0; --remaining) {
    if (!stream.is_readable() && !httplib::detail::keep_alive(svr_sock_, sock, keep_alive_timeout_sec_)) break;
    bool connectionClosed = false;
    answerClosesConnection = false;
    served = process_request(stream, remoteAddress, remotePort, localAddress, localPort, remaining == 1,
                             connectionClosed, nullptr);
    if (!served || connectionClosed || answerClosesConnection) break;
  }

  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return served;
}

}  // namespace zerith
