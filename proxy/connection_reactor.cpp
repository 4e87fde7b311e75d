#include "proxy/connection_reactor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "proxy/request_head.h"

namespace zerith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStopToken = ~std::uint64_t{0};
constexpr std::uint64_t kListenToken = kStopToken - 1;
constexpr int kListenBacklog = 511;
// At most this many connections are accepted at a time by one worker, which
// then serves the first of them; the rest wait in the set for any worker.
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kSweepInterval{250};
// When descriptors run out, accepting resumes as soon as a connection closes,
// or after this long at the latest (descriptors held elsewhere may free too).
constexpr std::chrono::milliseconds kAcceptPause{1000};
// Descriptors kept free for the instance connections that workers open.
constexpr rlim_t kDescriptorReserve = 64;
// After the last answer the connection reads and drops what the client still
// sends, so that closing it does not reset the answer in flight; this long at
// most.
constexpr std::chrono::milliseconds kLingerTime{2000};

constexpr char kBadRequestReply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr char kRequestTimeoutReply[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::uint64_t eventToken(const ClientConnection& connection) {
  return (std::uint64_t{connection.generation} << 32) | static_cast<std::uint32_t>(connection.fd);
}

void setTimeout(int fd, int option, std::chrono::seconds timeout) {
  timeval value{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Best effort: the reply fits any socket buffer, and a client that does not
// read it loses nothing it would have used.
void sendLastWords(ClientConnection& connection, const char* words) {
  if (connection.ssl) {
    ERR_clear_error();
    SSL_write(connection.ssl.get(), words, static_cast<int>(std::strlen(words)));
  } else {
    ssize_t ignored = send(connection.fd, words, std::strlen(words), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
  }
}

rlim_t connectionLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return limit.rlim_cur > 2 * kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : limit.rlim_cur / 2;
}

}  // namespace

ConnectionReactor::ConnectionReactor(const Settings& settings)
    : settings(settings),
      epollFd(epoll_create1(EPOLL_CLOEXEC)),
      stopEventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      runWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      maxConnections(connectionLimit()) {
  epoll_event stopEvent{};
  stopEvent.events = EPOLLIN;  // level-triggered: wakes every worker once stopping
  stopEvent.data.u64 = kStopToken;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, stopEventFd, &stopEvent);
}

ConnectionReactor::~ConnectionReactor() {
  stop();
  int fd = listenFd.exchange(-1);
  if (fd >= 0) close(fd);
  for (TableShard& shard : table) {
    for (auto& [descriptor, connection] : shard.connections) close(descriptor);
    shard.connections.clear();
  }
  close(runWakeFd);
  close(stopEventFd);
  close(epollFd);
}

bool ConnectionReactor::listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  listenFd.store(fd);
  return true;
}

void ConnectionReactor::run() {
  auto nextSweep = Clock::now() + kSweepInterval;
  bool draining = false;
  if (!stopping()) armListener(EPOLL_CTL_ADD);
  for (;;) {
    if (stopping() && !draining) {
      beginDrain();
      draining = true;
    }
    if (draining && openConnections.load() == 0) break;
    auto until = nextSweep;
    const bool paused = acceptPaused.load(std::memory_order_acquire);
    if (paused) until = std::min(until, Clock::time_point(Clock::duration(acceptPausedUntil.load())));
    pollfd watched{runWakeFd, POLLIN, 0};
    // Rounded up: a wait rounded down to 0 would spin through the last
    // millisecond before each sweep.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    int ready = poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) break;
    bool resume = false;
    if (watched.revents & POLLIN) {
      std::uint64_t count = 0;
      ssize_t ignored = read(runWakeFd, &count, sizeof count);
      (void)ignored;
      resume = paused;  // a descriptor was freed
    }
    auto now = Clock::now();
    if (now >= nextSweep) {
      expireOverdue(now);
      nextSweep = now + kSweepInterval;
    }
    if (paused && now.time_since_epoch().count() >= acceptPausedUntil.load()) resume = true;
    if (resume && !draining && acceptPaused.exchange(false, std::memory_order_acq_rel)) armListener(EPOLL_CTL_MOD);
  }

  // Every connection has ended: the workers may go.
  std::uint64_t one = 1;
  ssize_t ignored = write(stopEventFd, &one, sizeof one);
  (void)ignored;
}

void ConnectionReactor::beginDrain() {
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    int fd = listenFd.exchange(-1);
    if (fd >= 0) close(fd);  // which also takes it out of the set
  }
  // A request may be on its way on any idle connection: closing them at once
  // would cut it off unanswered. They get the keep-alive wait that they were
  // promised, at most; what they bring is served and answered with
  // "Connection: close".
  const Clock::time_point idleEnd = Clock::now() + settings.keepAliveTimeout;
  for (TableShard& shard : table) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [descriptor, connection] : shard.connections) {
      if (connection->state == ClientConnection::State::Waiting && connection->buffered.empty()) {
        connection->deadline = std::min(connection->deadline, idleEnd);
      }
    }
  }
}

void ConnectionReactor::stop() {
  if (stopRequested.exchange(true, std::memory_order_acq_rel)) return;
  wakeRun();
}

ClientConnection* ConnectionReactor::acceptWaiting() {
  const int flags = SOCK_CLOEXEC | (settings.tlsContext != nullptr ? SOCK_NONBLOCK : 0);
  ClientConnection* first = nullptr;
  std::lock_guard<std::mutex> lock(listenerMutex);
  const int listener = listenFd.load();
  if (listener < 0) return nullptr;  // closed for the drain
  for (int accepted = 0; accepted < kAcceptBatch;) {
    if (openConnections.load(std::memory_order_relaxed) >= maxConnections) {
      pauseAccepting();
      return first;
    }
    int fd = accept4(listener, nullptr, nullptr, flags);
    if (fd >= 0) {
      ClientConnection* connection = admit(fd, first == nullptr);
      if (first == nullptr) first = connection;
      ++accepted;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pauseAccepting();
      return first;
    }
    // A connection that failed before it was accepted (ECONNABORTED, EPROTO,
    // EPERM from a firewall, ...) is that client's loss alone.
  }
  armListenerLocked(listener, EPOLL_CTL_MOD);
  return first;
}

void ConnectionReactor::pauseAccepting() {
  // The listener stays disarmed until run() arms it again: when a connection
  // closes, or at the latest after the pause. run() is not woken for the
  // pause itself (a wake means that a descriptor was freed); it sees the
  // pause at its next sweep at the latest.
  acceptPausedUntil.store((Clock::now() + kAcceptPause).time_since_epoch().count());
  acceptPaused.store(true, std::memory_order_release);
}

void ConnectionReactor::armListener(int operation) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  const int fd = listenFd.load();
  if (fd >= 0) armListenerLocked(fd, operation);
}

void ConnectionReactor::armListenerLocked(int fd, int operation) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = kListenToken;
  epoll_ctl(epollFd, operation, fd, &event);
}

ClientConnection* ConnectionReactor::admit(int fd, bool held) {
  auto connection = std::make_unique<ClientConnection>();
  connection->fd = fd;
  if (settings.tlsContext != nullptr) {
    connection->ssl.reset(SSL_new(settings.tlsContext));
    if (!connection->ssl || SSL_set_fd(connection->ssl.get(), fd) != 1) {
      close(fd);
      return nullptr;
    }
    SSL_set_accept_state(connection->ssl.get());
  } else {
    setTimeout(fd, SO_RCVTIMEO, settings.readTimeout);
    setTimeout(fd, SO_SNDTIMEO, settings.writeTimeout);
  }
  // Answers that leave in more than one write (TLS session tickets before the
  // first answer, streamed bodies) must not wait for the client's delayed ACK.
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  connection->deadline = Clock::now() + settings.headDeadline;

  connection->generation = nextGeneration.fetch_add(1, std::memory_order_relaxed);
  TableShard& shard = shardOf(fd);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // A held connection's events are passed over by other threads; the holder
  // arms it again when it must wait.
  connection->state = held ? ClientConnection::State::Held : ClientConnection::State::Waiting;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = eventToken(*connection);
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return nullptr;
  }
  ClientConnection* admitted = connection.get();
  shard.connections.emplace(fd, std::move(connection));
  openConnections.fetch_add(1, std::memory_order_relaxed);
  if (connectionObserver) connectionObserver(+1);
  return admitted;
}

ClientConnection* ConnectionReactor::take(std::uint64_t token, bool& lingering) {
  int fd = static_cast<int>(token & 0xffffffffu);
  auto generation = static_cast<std::uint32_t>(token >> 32);
  TableShard& shard = shardOf(fd);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto entry = shard.connections.find(fd);
  // Events of a connection that has since been closed, or that is held by
  // another thread (the deadline sweep, the worker that accepted it), are
  // stale.
  if (entry == shard.connections.end() || entry->second->generation != generation) return nullptr;
  ClientConnection::State state = entry->second->state;
  if (state != ClientConnection::State::Waiting && state != ClientConnection::State::Lingering) return nullptr;
  lingering = state == ClientConnection::State::Lingering;
  entry->second->state = ClientConnection::State::Held;
  return entry->second.get();
}

ClientConnection* ConnectionReactor::nextReady(std::chrono::milliseconds idleTimeout) {
  int timeout = idleTimeout.count() < 0 ? -1 : static_cast<int>(idleTimeout.count());
  for (;;) {
    epoll_event event{};
    threadsInSet.fetch_add(1, std::memory_order_relaxed);
    int ready = epoll_wait(epollFd, &event, 1, timeout);
    threadsInSet.fetch_sub(1, std::memory_order_relaxed);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || event.data.u64 == kStopToken) return nullptr;

    ClientConnection* connection = nullptr;
    if (event.data.u64 == kListenToken) {
      connection = acceptWaiting();
    } else {
      bool lingering = false;
      connection = take(event.data.u64, lingering);
      if (connection != nullptr && lingering) {
        drainLingering(connection);
        continue;
      }
    }
    if (connection == nullptr) continue;
    connection = settle(connection, readHead(*connection));
    if (connection != nullptr) {
      noteNextRequest(*connection);
      servedConnections.fetch_add(1, std::memory_order_relaxed);
      return connection;
    }
  }
}

ClientConnection* ConnectionReactor::settle(ClientConnection* connection, ReadResult result) {
  switch (result) {
    case ReadResult::HeadReady:
      return connection;
    case ReadResult::WaitForRead:
      rearm(*connection, EPOLLIN, ClientConnection::State::Waiting);
      break;
    case ReadResult::WaitForWrite:
      rearm(*connection, EPOLLOUT, ClientConnection::State::Waiting);
      break;
    case ReadResult::Refuse:
      sendLastWords(*connection, kBadRequestReply);
      linger(connection);
      break;
    case ReadResult::Close:
      closeConnection(connection);
      break;
  }
  return nullptr;
}

void ConnectionReactor::noteNextRequest(ClientConnection& connection) {
  if (connection.requestsServed == 0) return;
  connection.quickClient = Clock::now() - connection.answered < kQuickClientWait;
}

ClientConnection* ConnectionReactor::handBack(ClientConnection* connection, bool keepOpen) {
  // Only a client that came back quickly last time is waited for, and only
  // while it is the only one served and another thread watches the set: with
  // more clients at once, the set hands each request to whichever thread is
  // free, which serves them sooner.
  connection->answered = Clock::now();
  const bool wait = keepOpen && connection->quickClient && connection->buffered.empty() && !stopping() &&
                    servedConnections.load(std::memory_order_relaxed) == 1 &&
                    threadsInSet.load(std::memory_order_relaxed) > 0;
  if (!wait) {
    release(connection, keepOpen);
    return nullptr;
  }
  const bool pending = connection->ssl && SSL_has_pending(connection->ssl.get()) == 1;
  if (!pending) {
    pollfd watched{connection->fd, POLLIN, 0};
    const timespec window{0, std::chrono::nanoseconds(kQuickClientWait).count()};
    int ready;
    do {
      ready = ppoll(&watched, 1, &window, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      connection->quickClient = false;
      release(connection, true);
      return nullptr;
    }
  }
  // As in the set: idle until a first byte, which starts the head deadline.
  connection->deadline = Clock::now() + settings.keepAliveTimeout;
  ClientConnection* served = settle(connection, readHead(*connection));
  if (served == nullptr) servedConnections.fetch_sub(1, std::memory_order_relaxed);
  return served;
}

bool ConnectionReactor::hasReadyConnections() const {
  pollfd watched{epollFd, POLLIN, 0};
  return poll(&watched, 1, 0) > 0;
}

ConnectionReactor::ReadResult ConnectionReactor::readHead(ClientConnection& connection) {
  SSL* ssl = connection.ssl.get();
  if (ssl != nullptr && !connection.handshakeDone) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl);
    if (result != 1) {
      int error = SSL_get_error(ssl, result);
      if (error == SSL_ERROR_WANT_READ) return ReadResult::WaitForRead;
      if (error == SSL_ERROR_WANT_WRITE) return ReadResult::WaitForWrite;
      return ReadResult::Close;
    }
    connection.handshakeDone = true;
    connection.deadline = Clock::now() + settings.headDeadline;
  }

  const bool wasEmpty = connection.buffered.empty();
  bool peerClosed = false;
  char chunk[16 * 1024];
  for (;;) {
    ssize_t received;
    if (ssl != nullptr) {
      ERR_clear_error();
      int result = SSL_read(ssl, chunk, sizeof chunk);
      if (result <= 0) {
        int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_WANT_WRITE) return ReadResult::WaitForWrite;
        if (error == SSL_ERROR_ZERO_RETURN) {
          peerClosed = true;
          break;
        }
        return ReadResult::Close;
      }
      received = result;
    } else {
      received = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (received == 0) {
        peerClosed = true;
        break;
      }
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return ReadResult::Close;
      }
    }
    connection.buffered.append(chunk, static_cast<std::size_t>(received));
    if (connection.buffered.size() > settings.maxHeadBytes) break;
    // A short read has emptied the socket; TLS may still hold bytes, decrypted
    // or in records read ahead.
    if (static_cast<std::size_t>(received) < sizeof chunk && (ssl == nullptr || SSL_has_pending(ssl) == 0)) break;
  }

  // The head of a next request has its own deadline from its first byte.
  if (wasEmpty && !connection.buffered.empty() && connection.requestsServed > 0) {
    connection.deadline = Clock::now() + settings.headDeadline;
  }
  HeadScan scan = scanHead(connection.buffered);
  if (scan.state == HeadScan::State::Complete) return ReadResult::HeadReady;
  if (scan.state == HeadScan::State::Invalid || connection.buffered.size() > settings.maxHeadBytes) {
    return ReadResult::Refuse;
  }
  return peerClosed ? ReadResult::Close : ReadResult::WaitForRead;
}

void ConnectionReactor::release(ClientConnection* connection, bool keepOpen) {
  servedConnections.fetch_sub(1, std::memory_order_relaxed);
  // Also while draining: an answer that promised the client its connection
  // is followed by the keep-alive wait, and a request in that wait is served
  // (and told that the connection ends). Closing at once would race with a
  // request already on its way.
  if (!keepOpen) {
    linger(connection);
    return;
  }
  if (connection->buffered.empty()) {
    std::string().swap(connection->buffered);  // an idle connection keeps no buffer
    connection->deadline = Clock::now() + settings.keepAliveTimeout;
  } else {
    connection->deadline = Clock::now() + settings.headDeadline;
  }
  rearm(*connection, EPOLLIN, ClientConnection::State::Waiting);
}

void ConnectionReactor::rearm(ClientConnection& connection, std::uint32_t events, ClientConnection::State state) {
  std::lock_guard<std::mutex> lock(shardOf(connection.fd).mutex);
  connection.state = state;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = eventToken(connection);
  if (epoll_ctl(epollFd, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
    // Cannot wait on it: let the next sweep end it.
    connection.deadline = Clock::time_point{};
  }
}

void ConnectionReactor::linger(ClientConnection* connection) {
  if (connection->ssl && connection->handshakeDone) {
    ERR_clear_error();
    SSL_shutdown(connection->ssl.get());  // close_notify, best effort
  }
  shutdown(connection->fd, SHUT_WR);
  connection->buffered.clear();
  std::string().swap(connection->buffered);
  connection->deadline = Clock::now() + kLingerTime;
  rearm(*connection, EPOLLIN, ClientConnection::State::Lingering);
}

void ConnectionReactor::drainLingering(ClientConnection* connection) {
  char sink[16 * 1024];
  for (int round = 0; round < 64; ++round) {
    ssize_t received = recv(connection->fd, sink, sizeof sink, MSG_DONTWAIT);
    if (received > 0) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rearm(*connection, EPOLLIN, ClientConnection::State::Lingering);
      return;
    }
    if (received < 0 && errno == EINTR) continue;
    break;  // the client has closed too, or the connection failed
  }
  closeConnection(connection);
}

void ConnectionReactor::closeConnection(ClientConnection* connection) {
  std::unique_ptr<ClientConnection> owned;
  {
    TableShard& shard = shardOf(connection->fd);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto entry = shard.connections.find(connection->fd);
    if (entry == shard.connections.end() || entry->second.get() != connection) return;
    owned = std::move(entry->second);
    shard.connections.erase(entry);
  }
  owned->ssl.reset();
  close(owned->fd);
  openConnections.fetch_sub(1, std::memory_order_relaxed);
  if (connectionObserver) connectionObserver(-1);
  if (acceptPaused.load(std::memory_order_relaxed)) wakeRun();
}

void ConnectionReactor::expireOverdue(Clock::time_point now) {
  std::vector<std::pair<ClientConnection*, ClientConnection::State>> overdue;
  for (TableShard& shard : table) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [fd, connection] : shard.connections) {
      ClientConnection::State state = connection->state;
      bool waiting = state == ClientConnection::State::Waiting || state == ClientConnection::State::Lingering;
      if (!waiting || connection->deadline > now) continue;
      overdue.emplace_back(connection.get(), state);
      connection->state = ClientConnection::State::Held;  // taken from the set
    }
  }
  for (auto [connection, state] : overdue) {
    // A plain client that was still sending its head is told why it is cut
    // off; an idle one, a lingering one and a TLS one are simply closed.
    bool midHead = state == ClientConnection::State::Waiting && !connection->buffered.empty() && !connection->ssl;
    if (midHead) {
      sendLastWords(*connection, kRequestTimeoutReply);
      linger(connection);
    } else {
      closeConnection(connection);
    }
  }
}

void ConnectionReactor::wakeRun() {
  std::uint64_t one = 1;
  ssize_t ignored = write(runWakeFd, &one, sizeof one);
  (void)ignored;
}

}  // namespace zerith
