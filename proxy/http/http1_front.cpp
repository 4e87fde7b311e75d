#include "proxy/http/http1_front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "proxy/http/request_head.h"

namespace zerith {

namespace {

// After the last answer the connection reads and drops what the client still
// sends, so that closing it does not reset the answer in flight; this long at
// most.
constexpr std::chrono::milliseconds kLingerTime{2000};

// What an HTTP/2 client with prior knowledge sends first (RFC 9113 3.4).
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

constexpr char kBadRequestReply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr char kRequestTimeoutReply[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr char kOverloadedReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

class Http1Front::Connection final : public EventLoop::Listener, public Timer {
 public:
  Connection(Http1Front& front, int fd) : front(front) { client.fd = fd; }

  bool setUp() {
    if (front.settings.tlsContext != nullptr) {
      client.ssl.reset(SSL_new(front.settings.tlsContext));
      if (!client.ssl || SSL_set_fd(client.ssl.get(), client.fd) != 1) return false;
      SSL_set_accept_state(client.ssl.get());
      state = State::Handshake;
    }
    // Answers that leave in more than one write (TLS session tickets before
    // the first answer, streamed bodies) must not wait for the client's
    // delayed ACK.
    int yes = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    handle = front.loop.watch(client.fd, this);
    if (handle == nullptr) return false;
    client.channel.emplace(front.loop, *handle, client.ssl.get());
    Timer::arm(front.loop, Clock::now() + front.settings.headDeadline);
    return true;
  }

  ~Connection() override {
    Timer::cancel();
    countHead(0);
    http2.reset();
    client.channel.reset();
    client.ssl.reset();
    if (handle != nullptr) {
      front.loop.close(handle);
    } else if (client.fd >= 0) {
      ::close(client.fd);
    }
  }

  void onReady() override {
    switch (state) {
      case State::Handshake:
        handshake();
        break;
      case State::WaitingHead:
        readHead();
        break;
      case State::Lingering:
        drainLingering();
        break;
      case State::Serving:
        break;  // the fiber reads and writes itself
      case State::Http2:
        http2->onReady();
        break;
    }
  }

  void drain(Clock::time_point idleEnd) {
    if (state == State::Http2) {
      http2->beginDrain();
      return;
    }
    if (state == State::WaitingHead && client.buffered.empty() && Timer::when() > idleEnd) {
      Timer::arm(front.loop, idleEnd);
    }
  }

  Connection* previous = nullptr;
  Connection* next = nullptr;

 protected:
  void fire() override {
    // A plain client that was still sending its head is told why it is cut
    // off; an idle one, a lingering one and a TLS one are simply closed.
    if (state == State::WaitingHead && !client.buffered.empty() && !client.ssl) {
      refuse(kRequestTimeoutReply, 408);
      return;
    }
    end();
  }

 private:
  enum class State { Handshake, WaitingHead, Serving, Lingering, Http2 };

  void handshake() {
    ERR_clear_error();
    int result = SSL_do_handshake(client.ssl.get());
    if (result != 1) {
      int error = SSL_get_error(client.ssl.get(), result);
      if (error == SSL_ERROR_WANT_READ) {
        handle->noteReadBlocked();
      } else if (error == SSL_ERROR_WANT_WRITE) {
        handle->noteWriteBlocked();
      } else {
        end();
      }
      return;
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocolLength = 0;
    SSL_get0_alpn_selected(client.ssl.get(), &protocol, &protocolLength);
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocolLength) == "h2") {
      startHttp2();
      return;
    }
    state = State::WaitingHead;
    Timer::arm(front.loop, Clock::now() + front.settings.headDeadline);
    readHead();
  }

  // Whether the bytes so far are (the start of) the HTTP/2 preface; only
  // the first bytes of a plain connection can be.
  bool opensAsHttp2() const {
    if (client.ssl || client.requestsServed > 0) return false;
    std::size_t compared = std::min(client.buffered.size(), kHttp2Preface.size());
    return compared > 0 && std::string_view(client.buffered).substr(0, compared) == kHttp2Preface.substr(0, compared);
  }

  void startHttp2() {
    if (!front.streamServe) {
      end();
      return;
    }
    state = State::Http2;
    Timer::cancel();
    Http2Session::Settings settings;
    settings.headDeadline = front.settings.headDeadline;
    settings.idleTimeout = front.settings.keepAliveTimeout;
    settings.maxHeaderListBytes = front.settings.maxHeadBytes;
    http2 = std::make_unique<Http2Session>(front.loop, *handle, client, settings, front.streamServe,
                                           front.processDraining, [this] { end(); });
    std::string received;
    received.swap(client.buffered);
    if (!http2->start(received)) {
      end();
      return;
    }
    if (front.draining) http2->beginDrain();
  }

  void readHead() {
    const bool wasEmpty = client.buffered.empty();
    bool peerClosed = false;
    char chunk[16 * 1024];
    SSL* ssl = client.ssl.get();
    for (;;) {
      ssize_t received = client.channel->readNow(chunk, sizeof chunk);
      if (received == Channel::kWouldBlock) break;
      if (received == 0) {
        peerClosed = true;
        break;
      }
      if (received < 0) {
        end();
        return;
      }
      client.buffered.append(chunk, static_cast<std::size_t>(received));
      if (client.buffered.size() > front.settings.maxHeadBytes) break;
      // A short read has emptied the socket; TLS may still hold bytes,
      // decrypted or in records read ahead.
      if (static_cast<std::size_t>(received) < sizeof chunk && (ssl == nullptr || SSL_has_pending(ssl) == 0)) {
        if (ssl == nullptr) handle->noteReadBlocked();
        break;
      }
    }

    // The head of a next request has its own deadline from its first byte.
    if (wasEmpty && !client.buffered.empty() && client.requestsServed > 0) {
      Timer::arm(front.loop, Clock::now() + front.settings.headDeadline);
    }
    if (opensAsHttp2()) {
      if (client.buffered.size() >= kHttp2Preface.size()) {
        startHttp2();
      } else if (peerClosed) {
        end();
      }
      return;
    }
    HeadScan scan = scanHead(client.buffered);
    if (scan.state == HeadScan::State::Complete && scan.length <= front.settings.maxHeadBytes) {
      startServing();
      return;
    }
    if (scan.state != HeadScan::State::Incomplete || client.buffered.size() > front.settings.maxHeadBytes) {
      refuse(kBadRequestReply, 400);
      return;
    }
    if (peerClosed) {
      end();
      return;
    }
    if (!countHead(client.buffered.size())) refuse(kOverloadedReply, 503);
  }

  // Makes `bytes` this connection's share of the heads still arriving; false
  // when that takes the total past the budget.
  bool countHead(std::size_t bytes) {
    std::atomic<std::size_t>* total = front.settings.pendingHeadBytes;
    if (total == nullptr || bytes == countedHeadBytes) return true;
    std::size_t after;
    if (bytes > countedHeadBytes) {
      after = total->fetch_add(bytes - countedHeadBytes, std::memory_order_relaxed) + (bytes - countedHeadBytes);
    } else {
      after = total->fetch_sub(countedHeadBytes - bytes, std::memory_order_relaxed) - (countedHeadBytes - bytes);
    }
    countedHeadBytes = bytes;
    return after <= front.settings.pendingHeadBudget;
  }

  void startServing() {
    state = State::Serving;
    Timer::cancel();
    countHead(0);
    bool started = front.loop.spawn([this] { keepOpen = front.serve(client, front.processDraining); }, [this] { served(); });
    if (!started) end();  // no stack for a fiber: the client may try again
  }

  void served() {
    if (!keepOpen) {
      linger();
      return;
    }
    state = State::WaitingHead;
    if (client.buffered.empty()) {
      std::string().swap(client.buffered);  // an idle connection keeps no buffer
      Clock::time_point idleEnd = Clock::now() + front.settings.keepAliveTimeout;
      Timer::arm(front.loop, idleEnd);
    } else {
      Timer::arm(front.loop, Clock::now() + front.settings.headDeadline);
    }
    // Bytes that came while the request was served raised no event here.
    if (handle->readable() || (client.ssl && SSL_has_pending(client.ssl.get()) == 1) || !client.buffered.empty()) {
      readHead();
    }
  }

  void refuse(const char* words, int status) {
    if (front.refusalObserver) front.refusalObserver(status, std::strlen(words), client);
    // Best effort: the reply fits any socket buffer, and a client that does
    // not read it loses nothing it would have used.
    if (client.ssl) {
      ERR_clear_error();
      SSL_write(client.ssl.get(), words, static_cast<int>(std::strlen(words)));
    } else {
      ssize_t ignored = send(client.fd, words, std::strlen(words), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
    }
    linger();
  }

  void linger() {
    if (client.ssl && state != State::Handshake) {
      ERR_clear_error();
      SSL_shutdown(client.ssl.get());  // close_notify, best effort
    }
    state = State::Lingering;
    shutdown(client.fd, SHUT_WR);
    std::string().swap(client.buffered);
    countHead(0);
    Timer::arm(front.loop, Clock::now() + kLingerTime);
    drainLingering();
  }

  void drainLingering() {
    char sink[16 * 1024];
    for (int round = 0; round < 64; ++round) {
      ssize_t received = recv(client.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (received > 0) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        handle->noteReadBlocked();
        return;
      }
      if (received < 0 && errno == EINTR) continue;
      break;  // the client has closed too, or the connection failed
    }
    end();
  }

  void end() { front.closed(this); }

  Http1Front& front;
  ClientConnection client;
  EventLoop::Handle* handle = nullptr;
  State state = State::WaitingHead;
  bool keepOpen = false;
  std::size_t countedHeadBytes = 0;  // this connection's part of the pending head bytes
  std::unique_ptr<Http2Session> http2;
};

Http1Front::Http1Front(EventLoop& loop, const Settings& settings, ConnectionBudget& budget, ServeFunction serve,
                       const std::atomic<bool>& draining)
    : loop(loop), settings(settings), budget(budget), serve(std::move(serve)), processDraining(draining) {}

Http1Front::~Http1Front() {
  while (connections != nullptr) closed(connections);
}

void Http1Front::admit(int fd) {
  auto* connection = new Connection(*this, fd);
  connection->next = connections;
  if (connections != nullptr) connections->previous = connection;
  connections = connection;
  ++open;
  if (connectionObserver) connectionObserver(+1);
  if (!connection->setUp()) {
    closed(connection);
    return;
  }
  if (draining) connection->drain(Clock::now() + settings.keepAliveTimeout);
  connection->onReady();  // its first bytes may be there already
}

void Http1Front::closed(Connection* connection) {
  if (connection->previous != nullptr) {
    connection->previous->next = connection->next;
  } else {
    connections = connection->next;
  }
  if (connection->next != nullptr) connection->next->previous = connection->previous;
  delete connection;
  --open;
  budget.closed();
  if (connectionObserver) connectionObserver(-1);
  if (closedCallback) closedCallback();
}

void Http1Front::beginDrain() {
  draining = true;
  // A request may be on its way on any idle connection: closing them at once
  // would cut it off unanswered. They get the keep-alive wait that they were
  // promised, at most; what they bring is served and answered with
  // "Connection: close".
  const Clock::time_point idleEnd = Clock::now() + settings.keepAliveTimeout;
  for (Connection* connection = connections; connection != nullptr; connection = connection->next) {
    connection->drain(idleEnd);
  }
}

}  // namespace zerith
