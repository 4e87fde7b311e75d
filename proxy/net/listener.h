// The listening socket that the event loops share: each loop watches it in
// its own set, exclusively, so that the kernel wakes one waiting loop for a
// new connection, and that loop accepts it. A loop that is busy is not woken,
// so connections go to the loops that have time for them, and no loop waits
// for another. Each loop's Acceptor takes one connection per wake-up, and
// stops accepting while the process is out of descriptors: until a connection
// of its loop closes, or a second has passed. Thread-safety: a ListenerGroup is made and bound before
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

  // Binds the socket and makes a descriptor of it for each of `count`
  // loops; false with errno set when it cannot.
  bool bind(const std::string& host, int port, std::size_t count);
  // Hands descriptor `index` over to its acceptor.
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
  // One at a time, as nginx does by default: the next connection wakes
  // another loop, if one waits. The loop that accepted then goes to the back
  // of the listener's queue of waiting loops, which wakes the loop at its
  // front: without that, the loop that came first to the listener would take
  // every connection that arrives while it waits, and a few connections that
  // each carry many requests (HTTP/2) would load a few loops only.
  static constexpr int kAcceptBatch = 1;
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
  void goToTheBackOfTheQueue();

  EventLoop& loop;
  ConnectionBudget& budget;
  std::function<void(int)> admit;
  EventLoop::Handle* handle = nullptr;
  bool paused = false;
};

}  // namespace zerith
