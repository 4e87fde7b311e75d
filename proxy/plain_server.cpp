#include "proxy/plain_server.h"

#include <string>

#include "proxy/blocking_socket_stream.h"

namespace zerith {

bool PlainServer::process_and_close_socket(socket_t sock) {
  std::string remoteAddress;
  int remotePort = 0;
  httplib::detail::get_remote_ip_and_port(sock, remoteAddress, remotePort);
  std::string localAddress;
  int localPort = 0;
  httplib::detail::get_local_ip_and_port(sock, localAddress, localPort);

  bool served = false;
  for (std::size_t remaining = keep_alive_max_count_;
       remaining > 0 && httplib::detail::keep_alive(svr_sock_, sock, keep_alive_timeout_sec_); --remaining) {
    BlockingSocketStream stream(sock, {read_timeout_sec_, read_timeout_usec_}, {write_timeout_sec_, write_timeout_usec_});
    bool connectionClosed = false;
    served = process_request(stream, remoteAddress, remotePort, localAddress, localPort, remaining == 1,
                             connectionClosed, nullptr);
    if (!served || connectionClosed) break;
  }

  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return served;
}

}  // namespace zerith
