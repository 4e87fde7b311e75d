// The listening sockets of the event loops: one per loop, all bound to the
// same address with SO_REUSEPORT, so that the kernel spreads new connections
// over the loops and no loop waits for another to accept. Each loop's
// Acceptor takes its connections as they come, and stops accepting while the
// process is out of descriptors: until a connection of its loop closes, or a
// second has passed. Thread-safety: a ListenerGroup is made and bound before
// the loops run; each Acceptor is used on its loop's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proxy/net/event_loop.h"

namespace zerith {

class ListenerGroup {
 public:
  ListenerGroup() = default;
  ~ListenerGroup();
  ListenerGroup(const ListenerGroup&) = delete;
  ListenerGroup& operator=(const ListenerGroup&) = delete;

  // Binds `count` sockets to the address; false with errno set when it
  // cannot (a port that another process holds is refused, even one that
  // listens with SO_REUSEPORT too).
  bool bind(const std::string& host, int port, std::size_t count);
  // Hands socket `index` over to its acceptor.
  int take(std::size_t index);

 private:
  std::vector<int> sockets;
};

// How many client connections the process may hold: the descriptors it may
// still open less a reserve for instance connections and files opened later.
// Shared by every acceptor.
class ConnectionBudget {
 public:
  // `descriptorsToCome`: what the caller will open itself before it accepts.
  explicit ConnectionBudget(std::size_t descriptorsToCome);
  bool tryOpen();  // counts a connection in, false when none may be
  void closed();
  std::uint64_t open() const { return count.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return maxConnections; }

 private:
  const std::uint64_t maxConnections;
  std::atomic<std::uint64_t> count{0};
};

class Acceptor final : private EventLoop::Listener, private Timer {
 public:
  static constexpr int kAcceptBatch = 64;
  static constexpr std::chrono::milliseconds kAcceptPause{1000};

  // `admit` takes each accepted (non-blocking) socket, counted in `budget`.
  Acceptor(EventLoop& loop, int listenFd, ConnectionBudget& budget, std::function<void(int)> admit);
  ~Acceptor();

  // After a connection closed: accepting goes on if it was paused.
  void connectionClosed();
  // Closes the listening socket (for the drain).
  void close();

 private:
  void onReady() override;
  void fire() override;  // the end of a pause
  void pause();

  EventLoop& loop;
  ConnectionBudget& budget;
  std::function<void(int)> admit;
  EventLoop::Handle* handle = nullptr;
  bool paused = false;
};

}  // namespace zerith
