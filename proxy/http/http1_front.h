// The client connections of one event loop while no request of theirs is
// being served: their TLS handshake, the arrival of a request head, the idle
// wait between requests, and the lingering close after a last answer. Each of
// these is a state with a deadline, not a thread. Once a whole request head is
// there, the connection is served in a fiber of the loop (`serve`), and comes
// back here when that returns. The front answers what it refuses itself: 400
// for a head that cannot be read one way only or outgrows the limit, 408 for a
// plain-HTTP head that does not arrive in time, 503 when the heads still
// arriving in the process use up their memory budget. A connection that chose
// "h2" in its TLS handshake, or opens with the HTTP/2 connection preface on
// plain HTTP, is handed to an Http2Session, which serves it from then on (when
// the front has a function to serve its streams). Used on its loop's thread
// only.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "proxy/http2/http2_session.h"
#include "proxy/net/client_connection.h"
#include "proxy/net/event_loop.h"
#include "proxy/net/listener.h"

namespace zerith {

class Http1Front {
 public:
  struct Settings {
    // A TLS handshake, and a request head from its first byte, must arrive
    // whole within this time.
    std::chrono::milliseconds headDeadline{10000};
    // How long a connection may wait idle for its next request.
    std::chrono::milliseconds keepAliveTimeout{5000};
    // A head that grows past this without ending is refused.
    std::size_t maxHeadBytes = 64 * 1024;
    // All heads still arriving, in every loop, hold at most this much: a
    // connection whose partial head would take the total past it is refused
    // (503), so that many slow heads cannot take the process's memory.
    std::size_t pendingHeadBudget = 64 * 1024 * 1024;
    // Where the loops count those bytes; null: not counted.
    std::atomic<std::size_t>* pendingHeadBytes = nullptr;
    // Null for plain HTTP; otherwise the context that every session is made
    // from. Not owned; must outlive the front.
    SSL_CTX* tlsContext = nullptr;
  };
  // Serves the requests whose heads are in `connection.buffered`, in a fiber;
  // whether the connection stays open (then `buffered` holds the start of its
  // next request). `draining` turns true once the process stops: answers then
  // end their connections.
  using ServeFunction = std::function<bool(ClientConnection&, const std::atomic<bool>& draining)>;
  // What the front answered itself (400, 408 or 503, with the bytes of that
  // answer) to a connection whose `buffered` holds what came of the head.
  using RefusalObserver = std::function<void(int status, std::size_t bytesSent, const ClientConnection&)>;

  // `draining` must outlive the front.
  Http1Front(EventLoop& loop, const Settings& settings, ConnectionBudget& budget, ServeFunction serve,
             const std::atomic<bool>& draining);
  ~Http1Front();  // closes every connection
  Http1Front(const Http1Front&) = delete;
  Http1Front& operator=(const Http1Front&) = delete;

  // Takes a new connection's socket, counted in the budget already.
  void admit(int fd);
  // From now on idle connections close at the end of their keep-alive wait
  // at the latest; requests that arrive are still served.
  void beginDrain();
  std::size_t openConnections() const { return open; }

  // Called whenever a connection is opened (+1) or closed (-1).
  void setConnectionObserver(std::function<void(int)> observer) { connectionObserver = std::move(observer); }
  void setRefusalObserver(RefusalObserver observer) { refusalObserver = std::move(observer); }
  // Serves each HTTP/2 stream; without it, HTTP/2 connections are closed.
  void setStreamServe(Http2StreamServe serve) { streamServe = std::move(serve); }
  // Called after a connection has closed (and its descriptor is free).
  void setClosedCallback(std::function<void()> callback) { closedCallback = std::move(callback); }

 private:
  class Connection;
  friend class Connection;
  void closed(Connection* connection);

  EventLoop& loop;
  const Settings settings;
  ConnectionBudget& budget;
  const ServeFunction serve;
  const std::atomic<bool>& processDraining;
  std::function<void(int)> connectionObserver;
  RefusalObserver refusalObserver;
  std::function<void()> closedCallback;
  Http2StreamServe streamServe;
  Connection* connections = nullptr;  // every open connection, linked
  std::size_t open = 0;
  bool draining = false;
};

}  // namespace zerith
