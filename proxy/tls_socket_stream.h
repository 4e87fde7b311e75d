// The library's stream interface over a TLS session on a non-blocking socket.
// Reads and writes go straight to the session; the stream polls only when the
// session has to wait for the socket, within the read or the write timeout. So
// a write costs one system call, and the socket stays non-blocking throughout,
// as the connection reactor needs it between requests (the library's own TLS
// stream polls before every call and leaves the socket blocking after a
// write). Not thread-safe; owns neither the socket nor the session.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>

#include "proxy/blocking_socket_stream.h"

namespace zerith {

class TlsSocketStream final : public httplib::Stream {
 public:
  TlsSocketStream(socket_t sock, SSL* ssl, SocketTimeout readTimeout, SocketTimeout writeTimeout);

  // True while the session holds bytes not read yet, decrypted or in records
  // read ahead (perhaps a record that has come only in part).
  bool is_readable() const override;
  bool wait_readable() const override;
  bool wait_writable() const override;
  bool is_peer_alive() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock; }
  time_t duration() const override;
  void set_read_timeout(time_t seconds, time_t microseconds) override;

 private:
  // Waits until the socket is ready for what the session asked for (the
  // error of its last call); false on timeout or failure.
  bool waitFor(int sslError, std::chrono::steady_clock::time_point deadline) const;

  const socket_t sock;
  SSL* const ssl;
  SocketTimeout readTimeout;
  const SocketTimeout writeTimeout;
  const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
};

}  // namespace zerith
