// One client connection as the code that serves its requests sees it: the
// socket's channel on its event loop, the TLS session, the bytes read but not
// served yet, and the addresses of both ends. The front that owns the
// connection hands it to one fiber at a time.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "proxy/net/channel.h"

namespace zerith {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct ClientConnection {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;  // null on plain HTTP
  std::optional<Channel> channel;     // set once the connection is in its loop
  std::string buffered;               // starts with a whole request head when handed out
  std::size_t requestsServed = 0;
  // Filled by the first request served on the connection.
  std::string remoteAddress;
  int remotePort = 0;
  std::string localAddress;
  int localPort = 0;
};

}  // namespace zerith
