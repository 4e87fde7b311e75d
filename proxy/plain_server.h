// The gateway's plain-HTTP server: the library's server with a leaner loop
// per connection. The accepted socket is blocking and the listener gives it
// the read and write timeouts (SO_RCVTIMEO, SO_SNDTIMEO), so requests are read
// and answers written without a poll before every call; between requests the
// loop waits for the next one as the library does (keep-alive timeout, count
// limit, end of the server). One stream serves the whole connection, so
// pipelined requests are answered in turn; after an answer that says
// "Connection: close" the connection ends. Thread-safety as for the library's
// server.
#pragma once

#include <httplib.h>

namespace zerith {

class PlainServer final : public httplib::Server {
 public:
  PlainServer();

 protected:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace zerith
