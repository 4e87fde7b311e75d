/*
 * Each serving thread builds a Loop on its own stack in runLoop(), lists it in runningLoops, runs
 * its event loop until the drain is over and takes it off the list again. Accepted sockets pass
 * from the acceptor to the front, and closes are reported back the same way. Other threads reach a
 * loop only by posting to it, so stop() never touches a front or acceptor directly.
 */
#include "proxy/http/engine.h"

#include <algorithm>
#include <thread>

namespace zerith {

// One serving thread's loop with what it serves.
struct Engine::Loop {
  Loop(Engine& engine, std::size_t index, int listenFd)
      : instancePool(eventLoop,
                     InstancePool::shareOf(engine.settings.instanceKeepAlive, engine.loopCount(), index),
                     engine.settings.instanceCounters),
        front(eventLoop, engine.frontSettings(), engine.budget, engine.serve, engine.stopRequested),
        acceptor(eventLoop, listenFd, engine.budget, [this](int fd) { front.admit(fd); }) {
    front.setConnectionObserver(engine.connectionObserver);
    front.setRefusalObserver(engine.refusalObserver);
    front.setStreamServe(engine.streamServe);
    front.setClosedCallback([this] {
      acceptor.connectionClosed();
      // The front lowers its count before this callback, so the last close during a drain sees
      // zero and ends the loop.
      if (draining) quitWhenDrained();
    });
    InstancePool::setOnThisThread(&instancePool);
  }

  ~Loop() {
    front.setClosedCallback(nullptr);  // the acceptor goes first
    InstancePool::setOnThisThread(nullptr);
  }

  // On the loop's thread.
  void beginDrain() {
    draining = true;
    acceptor.close();
    front.beginDrain();
    quitWhenDrained();
  }

  void quitWhenDrained() {
    if (front.openConnections() == 0) eventLoop.quit();
  }

  // Declaration order matters: the members below are built on eventLoop and destroyed before it.
  EventLoop eventLoop;
  InstancePool instancePool;
  Http1Front front;
  Acceptor acceptor;
  bool draining = false;
};

namespace {

// What each loop opens for itself: its epoll set, its wake descriptor and its
// listening socket.
constexpr std::size_t kDescriptorsPerLoop = 3;

}  // namespace

// Zero loops count as one; four loops give the budget 4 * 3 = 12 descriptors.
Engine::Engine(const Settings& settings, Http1Front::ServeFunction serve)
    : settings(settings), serve(std::move(serve)), budget(kDescriptorsPerLoop * std::max<std::size_t>(settings.loops, 1)) {}

std::size_t Engine::loopCount() const { return std::max<std::size_t>(settings.loops, 1); }

Http1Front::Settings Engine::frontSettings() {
  Http1Front::Settings front = settings.front;
  // One counter for all fronts makes pendingHeadBudget a process-wide limit.
  front.pendingHeadBytes = &pendingHeadBytes;
  return front;
}

Engine::~Engine() = default;

bool Engine::listen(const std::string& host, int port) { return listeners.bind(host, port, loopCount()); }

void Engine::runLoop(std::size_t index) {
  Loop loop(*this, index, listeners.take(index));
  {
    std::lock_guard<std::mutex> lock(loopsMutex);
    runningLoops.push_back(&loop);
    // A stop() that came before this registration found no such loop to post to, so the loop posts
    // its own drain.
    if (stopping()) loop.eventLoop.post([&loop] { loop.beginDrain(); });
  }
  loop.eventLoop.run();
  // Delisting under the mutex, before `loop` is destroyed, keeps stop() from posting to a dead
  // loop.
  std::lock_guard<std::mutex> lock(loopsMutex);
  runningLoops.erase(std::find(runningLoops.begin(), runningLoops.end(), &loop));
}

void Engine::run() {
  const std::size_t count = loopCount();
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back([this, i] { runLoop(i); });
  runLoop(0);
  for (std::thread& thread : threads) thread.join();
}

void Engine::stop() {
  std::lock_guard<std::mutex> lock(loopsMutex);
  // Only the first call posts, so no loop drains twice.
  if (stopRequested.exchange(true, std::memory_order_acq_rel)) return;
  for (Loop* loop : runningLoops) loop->eventLoop.post([loop] { loop->beginDrain(); });
}

}  // namespace zerith
