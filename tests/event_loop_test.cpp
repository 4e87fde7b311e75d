// The event loop on its own: fibers that wait on socket pairs and are resumed
// by their bytes or their deadlines, fiber-local slots, timers that meet each
// other in one sweep, handles closed while their events are pending, tasks
// posted from other threads, and an acceptor that pauses at the connection
// budget.
#include "proxy/net/event_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/net/channel.h"
#include "proxy/net/fiber.h"
#include "proxy/net/listener.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking Unix stream sockets: one end for a loop,
// which closes it once it watches it, the other for the test.
class SocketPair {
 public:
  SocketPair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0) {
      loopEnd = ends[0];
      peerEnd = ends[1];
    }
  }
  ~SocketPair() {
    if (loopEnd >= 0) close(loopEnd);
    if (peerEnd >= 0) close(peerEnd);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  EventLoop::Handle* watchIn(EventLoop& loop, EventLoop::Listener* listener = nullptr) {
    EventLoop::Handle* handle = loop.watch(loopEnd, listener);
    if (handle != nullptr) loopEnd = -1;
    return handle;
  }
  bool sendToLoop(const std::string& bytes) const {
    return send(peerEnd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  int peerEnd = -1;

 private:
  int loopEnd = -1;
};

class ActionTimer final : public Timer {
 public:
  explicit ActionTimer(std::function<void()> action) : action(std::move(action)) {}

 protected:
  void fire() override { action(); }

 private:
  std::function<void()> action;
};

long long millis(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Runs `loop` on this thread until something quits it; false when it had to
// be stopped at `bound`.
bool runWithin(EventLoop& loop, Clock::duration bound) {
  bool stoppedAtBound = false;
  ActionTimer guard([&] {
    stoppedAtBound = true;
    loop.quit();
  });
  guard.arm(loop, Clock::now() + bound);
  loop.run();
  return !stoppedAtBound;
}

// A thread whose end the test waits for with a bound; one that is still
// running when it must be gone ends the test program, since what it uses is
// about to go.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> body)
      : ended(endedPromise.get_future()), thread([this, body = std::move(body)] {
          body();
          endedPromise.set_value();
        }) {}
  ~BoundedThread() {
    if (!joinWithin(10s)) {
      std::fprintf(stderr, "a test thread did not end in time\n");
      std::abort();
    }
  }
  bool joinWithin(Clock::duration bound) {
    if (!thread.joinable()) return true;
    if (ended.wait_for(bound) != std::future_status::ready) return false;
    thread.join();
    return true;
  }
  pthread_t nativeHandle() { return thread.native_handle(); }

 private:
  std::promise<void> endedPromise;
  std::future<void> ended;
  std::thread thread;
};

// A loop that runs on a thread of its own until the test ends.
class LoopThread {
 public:
  LoopThread() : runner([this] { loop.run(); }) {}
  ~LoopThread() {
    loop.quit();
    if (!runner.joinWithin(10s)) {
      std::fprintf(stderr, "the loop did not quit in time\n");
      std::abort();
    }
  }

  // Runs `task` on the loop; false when it had not run within `bound`.
  bool call(const std::function<void()>& task, Clock::duration bound = 5s) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    loop.post([task, done] {
      task();
      done->set_value();
    });
    return ran.wait_for(bound) == std::future_status::ready;
  }
  pthread_t nativeHandle() { return runner.nativeHandle(); }

  EventLoop loop;

 private:
  BoundedThread runner;
};

// The next line the loop's end wrote to `fd`, without its newline; empty when
// none came within `bound`.
std::string readLine(int fd, Clock::duration bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  std::string line;
  char byte = 0;
  while (Clock::now() < deadline) {
    ssize_t received = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (received == 1) {
      if (byte == '\n') return line;
      line += byte;
      continue;
    }
    if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    pollfd watched{fd, POLLIN, 0};
    poll(&watched, 1, 10);
  }
  return std::string();
}

TEST(EventLoopTest, ReadyFiberIsResumedWhileASilentOneTimesOutAtItsDeadline) {
  EventLoop loop;
  SocketPair talking;
  SocketPair silent;
  EventLoop::Handle* talkingHandle = talking.watchIn(loop);
  EventLoop::Handle* silentHandle = silent.watchIn(loop);
  ASSERT_NE(talkingHandle, nullptr);
  ASSERT_NE(silentHandle, nullptr);
  Channel talkingChannel(loop, *talkingHandle, nullptr);
  Channel silentChannel(loop, *silentHandle, nullptr);

  constexpr auto kSilentDeadline = 300ms;
  const Clock::time_point start = Clock::now();
  std::vector<std::string> order;
  ssize_t talkingRead = 0;
  char received = 0;
  ssize_t silentRead = 0;
  bool silentTimedOut = false;
  Clock::duration silentTook{};
  int ended = 0;
  auto finished = [&] {
    if (++ended == 2) loop.quit();
  };
  ASSERT_TRUE(loop.spawn(
      [&] {
        talkingRead = talkingChannel.read(&received, 1, start + 10s);
        order.push_back("talking");
      },
      finished));
  ASSERT_TRUE(loop.spawn(
      [&] {
        char byte = 0;
        silentRead = silentChannel.read(&byte, 1, start + kSilentDeadline);
        silentTimedOut = silentChannel.timedOut();
        silentTook = Clock::now() - start;
        order.push_back("silent");
      },
      finished));
  EXPECT_EQ(loop.fibers(), 2u);  // both wait, neither has read anything

  std::thread writer([&] { talking.sendToLoop("x"); });
  const bool quitByFibers = runWithin(loop, 5s);
  writer.join();
  ASSERT_TRUE(quitByFibers);

  EXPECT_EQ(talkingRead, 1);
  EXPECT_EQ(received, 'x');
  EXPECT_EQ(silentRead, -1);
  EXPECT_TRUE(silentTimedOut);
  EXPECT_GE(millis(silentTook), millis(kSilentDeadline));
  EXPECT_LT(millis(silentTook), millis(kSilentDeadline + 1s));
  EXPECT_EQ(order, (std::vector<std::string>{"talking", "silent"}));
  EXPECT_EQ(loop.fibers(), 0u);
  loop.close(talkingHandle);
  loop.close(silentHandle);
}

TEST(EventLoopTest, TwoHundredFibersTakeTurnsOnTheirOwnSockets) {
  constexpr int kFibers = 200;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < kFibers; ++i) pairs.push_back(std::make_unique<SocketPair>());
  std::vector<EventLoop::Handle*> handles(kFibers, nullptr);
  std::vector<std::unique_ptr<Channel>> channels(kFibers);
  std::vector<int> roundsDone(kFibers, 0);
  std::atomic<int> finishedFibers{0};
  std::size_t waitingAtOnce = 0;
  LoopThread loopThread;  // after what its fibers use, so that it goes first
  EventLoop& loop = loopThread.loop;

  ASSERT_TRUE(loopThread.call([&] {
    for (int i = 0; i < kFibers; ++i) {
      handles[i] = pairs[i]->watchIn(loop);
      if (handles[i] == nullptr) return;
      channels[i] = std::make_unique<Channel>(loop, *handles[i], nullptr);
      // Each fiber answers each round's letter with its own number, which
      // lives on its own stack across the waits.
      loop.spawn(
          [&, i] {
            for (int round = 0; round < kRounds; ++round) {
              char asked = 0;
              if (channels[i]->read(&asked, 1, Clock::now() + 10s) != 1) return;
              const std::string reply = std::to_string(i) + ":" + asked + "\n";
              if (channels[i]->write(reply.data(), reply.size(), Clock::now() + 10s) < 0) return;
              ++roundsDone[i];
            }
          },
          [&] { ++finishedFibers; });
    }
    waitingAtOnce = loop.fibers();
  }));
  ASSERT_EQ(waitingAtOnce, static_cast<std::size_t>(kFibers));

  std::vector<int> order(kFibers);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(2024);
  for (int round = 0; round < kRounds; ++round) {
    const char letter = static_cast<char>('a' + round);
    std::shuffle(order.begin(), order.end(), shuffler);
    for (int i : order) ASSERT_TRUE(pairs[i]->sendToLoop(std::string(1, letter)));
    std::shuffle(order.begin(), order.end(), shuffler);
    for (int i : order) {
      ASSERT_EQ(readLine(pairs[i]->peerEnd, 5s), std::to_string(i) + ":" + letter) << "round " << round;
    }
  }

  const Clock::time_point deadline = Clock::now() + 5s;
  while (finishedFibers.load() < kFibers && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(finishedFibers.load(), kFibers);
  std::size_t fibersLeft = 1;
  ASSERT_TRUE(loopThread.call([&] {
    fibersLeft = loop.fibers();
    for (EventLoop::Handle* handle : handles) loop.close(handle);
  }));
  EXPECT_EQ(fibersLeft, 0u);
  EXPECT_EQ(std::count(roundsDone.begin(), roundsDone.end(), kRounds), kFibers);
}

TEST(EventLoopTest, LocalSlotsBelongToEachFiberAcrossItsWaits) {
  EventLoop loop;
  void* const threadSlots[] = {Fiber::local(0), Fiber::local(1)};
  int threadValues[2] = {};
  Fiber::local(0) = &threadValues[0];
  Fiber::local(1) = &threadValues[1];

  SocketPair pairs[2];
  EventLoop::Handle* handles[2] = {pairs[0].watchIn(loop), pairs[1].watchIn(loop)};
  ASSERT_NE(handles[0], nullptr);
  ASSERT_NE(handles[1], nullptr);
  int own[2][2] = {};
  void* seenAtStart[2][2] = {};
  void* seenAfterWait[2][2] = {};
  bool inFiber[2] = {};
  int ended = 0;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(loop.spawn(
        [&, k] {
          inFiber[k] = Fiber::current() != nullptr;
          seenAtStart[k][0] = Fiber::local(0);
          seenAtStart[k][1] = Fiber::local(1);
          Fiber::local(0) = &own[k][0];
          Fiber::local(1) = &own[k][1];
          // Both fibers set their slots before either reads them again.
          Channel channel(loop, *handles[k], nullptr);
          char byte = 0;
          channel.read(&byte, 1, Clock::now() + 100ms);
          seenAfterWait[k][0] = Fiber::local(0);
          seenAfterWait[k][1] = Fiber::local(1);
        },
        [&] {
          if (++ended == 2) loop.quit();
        }));
  }
  EXPECT_TRUE(runWithin(loop, 5s));

  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(inFiber[k]);
    EXPECT_EQ(seenAtStart[k][0], nullptr) << "fiber " << k;
    EXPECT_EQ(seenAtStart[k][1], nullptr) << "fiber " << k;
    EXPECT_EQ(seenAfterWait[k][0], &own[k][0]) << "fiber " << k;
    EXPECT_EQ(seenAfterWait[k][1], &own[k][1]) << "fiber " << k;
  }
  EXPECT_EQ(Fiber::current(), nullptr);
  EXPECT_EQ(Fiber::local(0), &threadValues[0]);
  EXPECT_EQ(Fiber::local(1), &threadValues[1]);
  Fiber::local(0) = threadSlots[0];
  Fiber::local(1) = threadSlots[1];
  loop.close(handles[0]);
  loop.close(handles[1]);
}

TEST(EventLoopTest, TimersDueInOneSweepMayCancelOrDestroyEachOther) {
  EventLoop loop;
  // Four timers due at once: whichever fires first destroys two of the
  // others and cancels the third, so that it alone fires.
  constexpr int kDueTogether = 4;
  std::unique_ptr<ActionTimer> together[kDueTogether];
  int firings = 0;
  int firstToFire = -1;
  for (int k = 0; k < kDueTogether; ++k) {
    together[k] = std::make_unique<ActionTimer>([&, k] {
      if (++firings > 1) return;
      firstToFire = k;
      for (int other = 0; other < kDueTogether; ++other) {
        if (other == k) continue;
        if (other % 2 == 0) {
          together[other]->cancel();
        } else {
          together[other].reset();
        }
      }
    });
  }
  // One that arms itself again, at a time that has passed already, until it
  // has fired three times: each time in a sweep of its own.
  std::vector<Clock::time_point> rearmedFirings;
  ActionTimer* rearmedPointer = nullptr;
  ActionTimer rearmed([&] {
    rearmedFirings.push_back(Clock::now());
    if (rearmedFirings.size() < 3) {
      rearmedPointer->arm(loop, Clock::now() - 1ms);
    } else {
      loop.quit();
    }
  });
  rearmedPointer = &rearmed;
  ActionTimer far([] {});
  // Due whole turns of the timer wheel after the others: in their slot, but
  // not yet due when it is swept.
  std::vector<std::unique_ptr<ActionTimer>> turnsLater;
  for (int turns = 1; turns <= 2; ++turns) turnsLater.push_back(std::make_unique<ActionTimer>([] {}));

  const Clock::time_point due = Clock::now() + 10ms;
  for (auto& timer : together) timer->arm(loop, due);
  rearmed.arm(loop, due);
  far.arm(loop, Clock::now() + 1h);
  for (std::size_t k = 0; k < turnsLater.size(); ++k) {
    turnsLater[k]->arm(loop, due + static_cast<int>(k + 1) * EventLoop::kWheelSlots * EventLoop::kSweepInterval);
  }
  ASSERT_TRUE(runWithin(loop, 5s));

  EXPECT_EQ(firings, 1);
  ASSERT_GE(firstToFire, 0);
  for (int k = 0; k < kDueTogether; ++k) {
    if (k == firstToFire || together[k] == nullptr) continue;
    EXPECT_FALSE(together[k]->armed()) << "timer " << k;
  }
  ASSERT_EQ(rearmedFirings.size(), 3u);
  for (std::size_t i = 1; i < rearmedFirings.size(); ++i) {
    EXPECT_GE(millis(rearmedFirings[i] - rearmedFirings[i - 1]), millis(EventLoop::kSweepInterval - 5ms));
  }
  EXPECT_TRUE(far.armed());
  for (const auto& timer : turnsLater) EXPECT_TRUE(timer->armed());
}

// Counts the events that reach it.
class CountingListener final : public EventLoop::Listener {
 public:
  void onReady() override { ++calls; }
  int calls = 0;
};

TEST(EventLoopTest, HandlesClosedByAFiberWhileTheirEventsArePendingArePassedOver) {
  EventLoop loop;
  SocketPair woken;
  constexpr int kOthers = 16;
  SocketPair others[kOthers];
  CountingListener listeners[kOthers];
  // Watched first, so that its event comes first in the round.
  EventLoop::Handle* wokenHandle = woken.watchIn(loop);
  ASSERT_NE(wokenHandle, nullptr);
  std::vector<EventLoop::Handle*> otherHandles;
  for (int k = 0; k < kOthers; ++k) {
    otherHandles.push_back(others[k].watchIn(loop, &listeners[k]));
    ASSERT_NE(otherHandles.back(), nullptr);
  }
  Channel channel(loop, *wokenHandle, nullptr);
  bool closedThem = false;
  ASSERT_TRUE(loop.spawn(
      [&] {
        char byte = 0;
        if (channel.read(&byte, 1, Clock::now() + 5s) != 1) return;
        for (EventLoop::Handle* handle : otherHandles) loop.close(handle);
        closedThem = true;
        loop.quit();
      },
      {}));
  // Every socket has bytes before the loop's first round.
  ASSERT_TRUE(woken.sendToLoop("w"));
  for (SocketPair& other : others) ASSERT_TRUE(other.sendToLoop("o"));

  ASSERT_TRUE(runWithin(loop, 5s));
  EXPECT_TRUE(closedThem);
  for (int k = 0; k < kOthers; ++k) EXPECT_EQ(listeners[k].calls, 0) << "handle " << k;
  loop.close(wokenHandle);
}

TEST(StackPoolTest, KeepsWhatTheLatestPeakNeededThenGivesTheRestBack) {
  StackPool pool;
  std::vector<void*> stacks;
  for (std::size_t i = 0; i < 3 * StackPool::kMinKept; ++i) {
    stacks.push_back(pool.take());
    ASSERT_NE(stacks.back(), nullptr);
  }
  for (void* stack : stacks) pool.give(stack);
  // A burst of that size may come again: its stacks stay for one period...
  EXPECT_TRUE(pool.keepsMoreThanTheMinimum());
  pool.tidy();
  EXPECT_TRUE(pool.keepsMoreThanTheMinimum());
  // ... and are given back after a period with no such burst.
  pool.tidy();
  EXPECT_FALSE(pool.keepsMoreThanTheMinimum());
  // What is kept is used again: the same addresses come back.
  std::vector<void*> again;
  for (std::size_t i = 0; i < StackPool::kMinKept; ++i) again.push_back(pool.take());
  for (void* stack : again) {
    EXPECT_NE(std::find(stacks.begin(), stacks.end(), stack), stacks.end());
    pool.give(stack);
  }
}

TEST(EventLoopTest, TurnEndTasksRunOnceAfterTheEventsOfTheirTurn) {
  struct Logged final : EventLoop::TurnEndTask {
    std::vector<std::string>* log = nullptr;
    void run() override { log->push_back("turn end"); }
  };
  EventLoop loop;
  std::vector<std::string> log;  // touched on the loop only
  Logged task;
  task.log = &log;
  // Posted before run(): both run in the loop's first turn.
  loop.post([&] {
    log.push_back("a");
    loop.atTurnEnd(task);
    loop.atTurnEnd(task);
  });
  loop.post([&] {
    log.push_back("b");
    loop.post([&] {
      log.push_back("c");
      loop.atTurnEnd(task);
      loop.quit();
    });
  });
  BoundedThread runner([&] { loop.run(); });
  ASSERT_TRUE(runner.joinWithin(5s)) << "run() did not return after quit()";
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "turn end", "c", "turn end"}));
}

TEST(EventLoopTest, PostedTasksRunOnTheLoopInOrderAndQuitEndsRun) {
  EventLoop loop;
  constexpr int kPosters = 2;
  constexpr int kTasksEach = 500;
  std::vector<std::pair<int, int>> ran;  // (poster, sequence), touched on the loop only
  std::vector<std::thread::id> ranOn;
  bool allSawTheirLoop = true;
  std::thread::id loopThreadId;
  {
    BoundedThread runner([&] { loop.run(); });
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
      posters.emplace_back([&, poster] {
        for (int sequence = 0; sequence < kTasksEach; ++sequence) {
          loop.post([&, poster, sequence] {
            allSawTheirLoop = allSawTheirLoop && EventLoop::current() == &loop;
            ran.emplace_back(poster, sequence);
            ranOn.push_back(std::this_thread::get_id());
          });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    std::promise<std::thread::id> last;
    std::future<std::thread::id> lastRan = last.get_future();
    loop.post([&] { last.set_value(std::this_thread::get_id()); });
    const bool lastRanInTime = lastRan.wait_for(5s) == std::future_status::ready;
    loop.quit();
    EXPECT_TRUE(runner.joinWithin(5s)) << "run() did not return after quit()";
    ASSERT_TRUE(lastRanInTime);
    loopThreadId = lastRan.get();
  }
  EXPECT_NE(loopThreadId, std::this_thread::get_id());
  EXPECT_TRUE(allSawTheirLoop);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kPosters * kTasksEach));
  int next[kPosters] = {};
  for (const auto& [poster, sequence] : ran) {
    EXPECT_EQ(sequence, next[poster]++) << "poster " << poster;
  }
  EXPECT_EQ(std::count(ranOn.begin(), ranOn.end(), loopThreadId), static_cast<long>(ran.size()));
  EXPECT_EQ(EventLoop::current(), nullptr);

  // A quit() that comes before run() ends it as soon as it starts.
  EventLoop early;
  early.quit();
  BoundedThread runner([&] { early.run(); });
  EXPECT_TRUE(runner.joinWithin(5s));
}

// The acceptor at the connection budget, on a loop of its own, with
// connections that the test's server holds until their clients close them.

constexpr char kHost[] = "127.0.0.1";
constexpr int kAcceptorPort = 18081;

// A budget with room for exactly `room` connections, whatever the process
// holds: the descriptors it says are to come take up the rest of the limit.
std::unique_ptr<ConnectionBudget> budgetWithRoomFor(std::uint64_t room) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return nullptr;
  // The room shrinks as more is to come: the least that leaves `room`, or less.
  std::uint64_t low = 0;
  std::uint64_t high = limit.rlim_cur;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (ConnectionBudget(middle).limit() <= room) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  auto budget = std::make_unique<ConnectionBudget>(low);
  return budget->limit() == room ? std::move(budget) : nullptr;
}

// One accepted connection, held until its client closes it.
class HeldConnection final : public EventLoop::Listener {
 public:
  HeldConnection(EventLoop& loop, int fd, std::function<void()> onClosed)
      : loop(loop), onClosed(std::move(onClosed)), handle(loop.watch(fd, this)) {
    if (handle == nullptr) ::close(fd);
  }
  ~HeldConnection() {
    if (handle != nullptr) loop.close(handle);
  }

  void onReady() override {
    char sink[256];
    while (handle != nullptr) {
      ssize_t received = recv(handle->fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (received > 0 || (received < 0 && errno == EINTR)) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      loop.close(handle);
      handle = nullptr;
      onClosed();
    }
  }

 private:
  EventLoop& loop;
  std::function<void()> onClosed;
  EventLoop::Handle* handle;
};

// Greets each connection it admits with one byte, so that a client can tell
// that it has been accepted; gives its place in the budget back once the
// client has closed.
class HoldingServer {
 public:
  HoldingServer(EventLoop& loop, int listenFd, ConnectionBudget& budget)
      : acceptor(loop, listenFd, budget, [this, &loop, &budget](int fd) {
          ++admitted;  // before the greeting, which the test may read at once
          ssize_t greeted = send(fd, "A", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
          (void)greeted;
          held.push_back(std::make_unique<HeldConnection>(loop, fd, [this, &budget] {
            budget.closed();
            acceptor.connectionClosed();
          }));
        }) {}

  std::atomic<int> admitted{0};

 private:
  std::list<std::unique_ptr<HeldConnection>> held;
  Acceptor acceptor;  // after `held`: it goes first
};

class TcpClient {
 public:
  explicit TcpClient(int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, kHost, &address.sin_addr);
    connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Whether a byte came within `bound`.
  bool greetedWithin(Clock::duration bound) {
    pollfd watched{fd, POLLIN, 0};
    const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(bound).count());
    char byte = 0;
    return poll(&watched, 1, wait) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool connected = false;

 private:
  int fd;
};

Clock::duration threadCpuTime(pthread_t thread) {
  clockid_t clock = 0;
  timespec used{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) return Clock::duration::max();
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

TEST(EventLoopAcceptorTest, PausesAtTheBudgetWithoutSpinningUntilAConnectionCloses) {
  ListenerGroup listeners;
  ASSERT_TRUE(listeners.bind(kHost, kAcceptorPort, 1)) << std::strerror(errno);
  std::unique_ptr<ConnectionBudget> budget = budgetWithRoomFor(2);
  if (budget == nullptr) GTEST_SKIP() << "no descriptor limit to size a budget with";
  LoopThread loopThread;
  std::unique_ptr<HoldingServer> server;
  // The server goes on its loop's thread, and before the loop, however the
  // test ends.
  struct ServerTeardown {
    LoopThread& loopThread;
    std::unique_ptr<HoldingServer>& server;
    ~ServerTeardown() { loopThread.call([this] { server.reset(); }); }
  } teardown{loopThread, server};
  ASSERT_TRUE(loopThread.call(
      [&] { server = std::make_unique<HoldingServer>(loopThread.loop, listeners.take(0), *budget); }));

  TcpClient first(kAcceptorPort);
  TcpClient second(kAcceptorPort);
  ASSERT_TRUE(first.connected && second.connected);
  ASSERT_TRUE(first.greetedWithin(5s));
  ASSERT_TRUE(second.greetedWithin(5s));

  // The third one's connection waits in the listen queue, across a whole
  // accept pause and the retry at its end, with the loop's thread idle.
  TcpClient third(kAcceptorPort);
  ASSERT_TRUE(third.connected);
  const Clock::duration cpuBefore = threadCpuTime(loopThread.nativeHandle());
  EXPECT_FALSE(third.greetedWithin(Acceptor::kAcceptPause + 500ms));
  const Clock::duration cpuUsed = threadCpuTime(loopThread.nativeHandle()) - cpuBefore;
  EXPECT_LT(millis(cpuUsed), 300) << "the loop spins while accepting is paused";
  EXPECT_EQ(server->admitted.load(), 2);
  EXPECT_EQ(budget->open(), 2u);

  // A closed connection makes room at once, not at the end of the pause.
  const Clock::time_point closedAt = Clock::now();
  first.close();
  EXPECT_TRUE(third.greetedWithin(5s));
  EXPECT_LT(millis(Clock::now() - closedAt), 400);
  EXPECT_EQ(server->admitted.load(), 3);
  EXPECT_EQ(budget->open(), 2u);
}

}  // namespace
}  // namespace zerith
