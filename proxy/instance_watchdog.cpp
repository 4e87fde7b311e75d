/*
 * Keeps the watched sockets in an intrusive doubly linked list that one thread walks on each tick.
 * One mutex guards the links and is held for the whole pass, so a Watch cannot leave the list
 * while its descriptor is being shut down. Deadlines are atomics outside that lock, so arming and
 * disarming never wait for a pass.
 */
#include "proxy/instance_watchdog.h"

#include <sys/socket.h>

#include <system_error>

namespace zerith {

namespace {

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InstanceWatchdog::InstanceWatchdog() {
  try {
    thread = std::thread(&InstanceWatchdog::run, this);
  } catch (const std::system_error&) {
    // No thread: running() is false, and sockets carry their own timeouts.
  }
}

InstanceWatchdog::~InstanceWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  if (thread.joinable()) thread.join();
}

void InstanceWatchdog::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    // Gives up the mutex while asleep, so that watches can join or leave. An early wake-up costs
    // just one extra pass.
    wake.wait_for(lock, kTick);
    const std::int64_t now = steadyNanoseconds();
    for (Watch* watch = first; watch != nullptr; watch = watch->next) {
      // With passes at 200 and 300 ms, a deadline at 250 ms is acted on at 300; a disarmed watch
      // holds the largest value and is passed over.
      if (watch->deadline.load(std::memory_order_relaxed) > now || watch->shutDown.load()) continue;
      // Noted before the shutdown, so that the end of stream that the call
      // then sees reads as a timeout.
      watch->shutDown.store(true);
      shutdown(watch->fd, SHUT_RDWR);
    }
  }
}

InstanceWatchdog::Watch::Watch(InstanceWatchdog& watchdog, int fd) : watchdog(watchdog), fd(fd) {
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  next = watchdog.first;
  if (next != nullptr) next->previous = this;
  watchdog.first = this;
}

InstanceWatchdog::Watch::~Watch() {
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  if (previous != nullptr) {
    previous->next = next;
  } else {
    watchdog.first = next;
  }
  if (next != nullptr) next->previous = previous;
}

void InstanceWatchdog::Watch::arm(std::chrono::steady_clock::duration timeout) {
  deadline.store(steadyNanoseconds() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count(),
                 std::memory_order_relaxed);
}

}  // namespace zerith
