// Bounds the blocking calls that workers make on instance sockets (connect,
// send, receive) without a system call per request: the socket carries no
// SO_SNDTIMEO or SO_RCVTIMEO; a worker arms a deadline in its socket's Watch
// before each call and disarms it after, and the watchdog's thread looks at
// the armed deadlines every tick and shuts an overdue socket down, which ends
// the call with an error, as the socket timeouts would. Timeouts hold to
// within a tick.
// Thread-safety: a Watch may be made and destroyed on any thread while the
// watchdog lives; arm(), disarm() and expired() are called by the one thread
// that uses the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace zerith {

class InstanceWatchdog {
 public:
  static constexpr std::chrono::milliseconds kTick{100};

  // Starts the thread; running() says whether the system gave one.
  InstanceWatchdog();
  ~InstanceWatchdog();  // every Watch must be gone
  InstanceWatchdog(const InstanceWatchdog&) = delete;
  InstanceWatchdog& operator=(const InstanceWatchdog&) = delete;

  bool running() const { return thread.joinable(); }

  // Watches one socket for as long as it lives; destroy it before the socket
  // is closed, so that the watchdog never shuts down a descriptor that has
  // been reused.
  class Watch {
   public:
    Watch(InstanceWatchdog& watchdog, int fd);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The next call on the socket must end within `timeout`.
    void arm(std::chrono::steady_clock::duration timeout);
    void disarm() { deadline.store(kNever, std::memory_order_relaxed); }
    // Whether the watchdog has shut the socket down: what a call on it
    // returned since is a timeout, an end of stream too.
    bool expired() const { return shutDown.load(); }

   private:
    friend class InstanceWatchdog;
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    InstanceWatchdog& watchdog;
    const int fd;
    std::atomic<std::int64_t> deadline{kNever};  // steady clock, nanoseconds
    std::atomic<bool> shutDown{false};
    // Guarded by the watchdog's mutex.
    Watch* previous = nullptr;
    Watch* next = nullptr;
  };

 private:
  void run();

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`.
  bool stopping = false;
  Watch* first = nullptr;
  std::thread thread;  // last: starts once the members above are ready
};

}  // namespace zerith
