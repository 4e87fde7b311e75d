// Owns the listening socket and every client connection while it waits: for
// its TLS handshake, for the rest of a request head, or idle between requests.
// Waiting connections sit in one epoll set and cost no thread. The worker
// threads take turns at the set: nextReady() accepts new connections and reads
// what arrives, and hands out a connection once a whole request head is there;
// the worker serves it and gives it back with handBack() or release(). A
// worker that accepts goes on with the first connection it accepted, whose
// first bytes are often there already, so that a new connection's first
// request waits for no other thread. handBack() may keep a quick client's
// connection with the worker for a moment, so that a client that sends one
// request after another is served by the same thread while it is warm. run()
// ends connections that overstay their deadline, and pauses and resumes
// accepting when descriptors run out.
//
// Thread-safety: run(), stop(), nextReady(), handBack() and release() may be
// called from any threads at once. A connection handed out by nextReady() (or
// returned by handBack()) belongs to the caller alone until it passes it to
// handBack() or release().
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zerith {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One client connection. While a worker holds it, the worker may read and
// write `fd` (or `ssl`) and must leave in `buffered` every byte it read but
// did not serve.
struct ClientConnection {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;  // null on plain HTTP
  std::string buffered;               // starts with a whole request head when handed out
  std::size_t requestsServed = 0;
  // Filled by the first worker that serves the connection.
  std::string remoteAddress;
  int remotePort = 0;
  std::string localAddress;
  int localPort = 0;

  // The reactor's own bookkeeping.
  // Waiting and Lingering: in the epoll set (Lingering: answered, reading
  // and dropping what the client still sends until it closes). Held: taken
  // by one thread, which reads its head or serves it.
  enum class State { Waiting, Lingering, Held };
  State state = State::Waiting;  // guarded by the lock of the reactor's table shard
  std::uint32_t generation = 0;
  bool handshakeDone = false;
  std::chrono::steady_clock::time_point deadline;
  // When its last answer was handed back, and whether the client's next
  // request followed within the moment that handBack() waits.
  std::chrono::steady_clock::time_point answered;
  bool quickClient = false;
};

class ConnectionReactor {
 public:
  struct Settings {
    // A TLS handshake, and a request head from its first byte, must arrive
    // whole within this time.
    std::chrono::milliseconds headDeadline{10000};
    // How long a connection may wait idle for its next request.
    std::chrono::milliseconds keepAliveTimeout{5000};
    // A head that grows past this without ending is refused.
    std::size_t maxHeadBytes = 64 * 1024;
    // Timeouts of a worker's blocking reads and writes on plain connections.
    std::chrono::seconds readTimeout{5};
    std::chrono::seconds writeTimeout{5};
    // Null for plain HTTP; otherwise the context that every session is made
    // from. Not owned; must outlive the reactor.
    SSL_CTX* tlsContext = nullptr;
  };

  explicit ConnectionReactor(const Settings& settings);
  ~ConnectionReactor();
  ConnectionReactor(const ConnectionReactor&) = delete;
  ConnectionReactor& operator=(const ConnectionReactor&) = delete;

  // Binds and listens; false (with errno set) when it cannot.
  bool listen(const std::string& host, int port);

  // Lets the workers accept, and enforces deadlines, until stop(). When
  // descriptors run out, accepting stops until one is freed (or a second has
  // passed).
  // After stop() it drains: the listener closes at once, requests that arrive
  // on open connections are still served (their answers end the
  // connection), idle connections close at the end of their keep-alive wait
  // at the latest, and run() returns once no connection is left.
  void run();

  // Starts the drain; thread-safe and idempotent.
  void stop();
  bool stopping() const { return stopRequested.load(std::memory_order_acquire); }

  // Waits up to `idleTimeout` (negative: without limit) for a connection with
  // a whole request head. Null on timeout, or once run() has returned after a
  // drain.
  ClientConnection* nextReady(std::chrono::milliseconds idleTimeout);

  // Whether a connection waits in the set with something to read (a request
  // head, perhaps, or a closing client), or a new one waits to be accepted,
  // for a worker to take it.
  bool hasReadyConnections() const;

  // Takes back a connection from a worker: closes it unless `keepOpen`, or
  // puts it back in the set to wait for its next request.
  void release(ClientConnection* connection, bool keepOpen);

  // As release(), but while no other connection is being served and another
  // thread waits in the set, a connection kept open whose client sent its
  // last request quickly is first watched by the caller for up to
  // `kQuickClientWait`: when a whole head arrives meanwhile, the connection is
  // returned to the caller to serve as nextReady() would, and null otherwise.
  ClientConnection* handBack(ClientConnection* connection, bool keepOpen);
  static constexpr std::chrono::microseconds kQuickClientWait{200};

  // Called whenever a connection is opened (+1) or closed (-1).
  void setConnectionObserver(std::function<void(int)> observer) { connectionObserver = std::move(observer); }

 private:
  enum class ReadResult { HeadReady, WaitForRead, WaitForWrite, Refuse, Close };

  // Accepts what waits on the listener (a bounded batch) and arms it again,
  // or pauses accepting when descriptors have run out. Returns the first
  // connection accepted, held for the caller, or null.
  ClientConnection* acceptWaiting();
  // Takes a new connection into the table and the set; `held` keeps it for
  // the calling thread. Null when it cannot be set up (it is closed then).
  ClientConnection* admit(int fd, bool held);
  // Takes the connection that an event names from the set, for the calling
  // thread; null when the event is stale.
  ClientConnection* take(std::uint64_t token, bool& lingering);
  // Waits for the listener's next connection (an event for one worker);
  // the Locked form with listenerMutex held.
  void armListener(int operation);
  void armListenerLocked(int fd, int operation);
  void pauseAccepting();
  ReadResult readHead(ClientConnection& connection);
  // What nextReady() does with a connection it has read: returns it when its
  // head is whole; otherwise puts it back in the set, or refuses or closes it.
  ClientConnection* settle(ClientConnection* connection, ReadResult result);
  void noteNextRequest(ClientConnection& connection);
  void rearm(ClientConnection& connection, std::uint32_t events, ClientConnection::State state);
  void linger(ClientConnection* connection);
  void drainLingering(ClientConnection* connection);
  void closeConnection(ClientConnection* connection);
  void beginDrain();  // on run()'s thread
  void expireOverdue(std::chrono::steady_clock::time_point now);
  void wakeRun();

  // Const after construction.
  const Settings settings;
  int epollFd = -1;
  int stopEventFd = -1;  // in the epoll set: readable once run() has drained
  int runWakeFd = -1;    // wakes run(): a descriptor was freed, or stop

  const std::uint64_t maxConnections;  // the descriptor limit less a reserve for instance connections

  // The listener is accepted on by workers and closed by run(); the mutex
  // keeps an accept from using a descriptor that was closed, and perhaps
  // reused, meanwhile.
  std::mutex listenerMutex;
  std::atomic<int> listenFd{-1};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> acceptPaused{false};
  // Until when a pause lasts at most, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> acceptPausedUntil{0};
  std::atomic<std::uint64_t> openConnections{0};
  std::atomic<int> threadsInSet{0};             // in epoll_wait in nextReady()
  std::atomic<int> servedConnections{0};        // handed out and not yet given back
  std::function<void(int)> connectionObserver;  // set before run()

  std::atomic<std::uint32_t> nextGeneration{1};

  // Every open connection, by descriptor, in shards that each have a lock of
  // their own, so that the workers seldom wait for each other. A shard's lock
  // guards its map and the `state` of each connection in it. A connection in
  // state Waiting or Lingering belongs to the set; one that is Held to the one
  // thread that took it.
  struct alignas(64) TableShard {
    std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<ClientConnection>> connections;
  };
  static constexpr std::size_t kTableShards = 64;
  TableShard& shardOf(int fd) { return table[static_cast<std::size_t>(fd) % kTableShards]; }
  std::array<TableShard, kTableShards> table;
};

}  // namespace zerith
