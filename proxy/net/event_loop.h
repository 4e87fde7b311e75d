// One thread's event loop: an epoll set of its own, the descriptors in it, the
// timers of the thread, and the fibers it runs. Everything a loop owns is used
// on its thread only; post() and quit() are the only calls other threads may
// make. A fiber that reads or writes a descriptor that is not ready suspends
// itself with waitReadable() or waitWritable() and is resumed by the loop when
// the descriptor becomes ready or its deadline passes, so that a thread serves
// every connection it holds at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/net/fiber.h"

namespace zerith {

using Clock = std::chrono::steady_clock;

class EventLoop;
struct FiberTask;  // a fiber of a loop, with what runs once it has ended

// Something to be done at a time, on the loop's thread. Deadlines are kept to
// within the loop's sweep interval. A timer must be cancelled, or have fired,
// before it is destroyed (the destructor cancels it).
class Timer {
 public:
  Timer() = default;
  virtual ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)arms the timer on `loop`.
  void arm(EventLoop& loop, Clock::time_point when);
  void cancel();
  bool armed() const { return list != nullptr; }
  Clock::time_point when() const { return deadline; }

 protected:
  virtual void fire() = 0;

 private:
  friend class EventLoop;
  Clock::time_point deadline;
  EventLoop* loop = nullptr;  // where it was armed last
  Timer* previous = nullptr;
  Timer* next = nullptr;
  Timer** list = nullptr;  // the head of the list it is in, null when not armed
};

class EventLoop {
 public:
  // Sees the events of a descriptor that no fiber waits for.
  class Listener {
   public:
    virtual void onReady() = 0;

   protected:
    ~Listener() = default;
  };

  // A descriptor in the set, edge-triggered for reading and writing. The
  // flags say whether it may be ready: they are set by its events and cleared
  // by a call that found nothing to do (noteReadBlocked, noteWriteBlocked).
  // Once the peer has closed (or the socket failed) it stays readable: the
  // end may have come in the same event as the last bytes, and no later
  // event would tell of it.
  class Handle {
   public:
    int fd() const { return descriptor; }
    bool readable() const { return mayRead; }
    bool writable() const { return mayWrite; }
    bool peerClosed() const { return hungUp; }
    void noteReadBlocked() { mayRead = hungUp; }
    void noteWriteBlocked() { mayWrite = false; }
    void setListener(Listener* listener) { owner = listener; }

   private:
    friend class EventLoop;
    int descriptor = -1;
    bool mayRead = true;
    bool mayWrite = true;
    bool hungUp = false;
    bool closed = false;
    Listener* owner = nullptr;
    FiberTask* waiter = nullptr;
    bool waitsToRead = false;
  };

  static constexpr std::chrono::milliseconds kSweepInterval{50};
  // Timers are kept in a wheel of this many sweep intervals (204.8 s).
  static constexpr std::size_t kWheelSlots = 4096;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop that runs on this thread, or null.
  static EventLoop* current();

  // Puts `fd` in the set; null when it cannot be (the descriptor stays open
  // then). A listening socket that several loops share is watched
  // level-triggered and exclusive: a new connection wakes one waiting loop.
  Handle* watch(int fd, Listener* listener, bool sharedListener = false);
  // Takes a descriptor out of the set and closes it; the handle goes once the
  // events read with it have been passed over.
  void close(Handle* handle);
  // Stops (false) or starts again (true) the events of a shared listener.
  void enable(Handle* handle, bool enabled);

  // In a fiber of this loop: until the descriptor may be read (written) or
  // `deadline` passes. True when it may; at once when its flag is set.
  bool waitReadable(Handle& handle, Clock::time_point deadline);
  bool waitWritable(Handle& handle, Clock::time_point deadline);

  // A fiber's wait for something that code on the loop reports, not a
  // descriptor: the fiber waits in waitFor(), the loop's code calls wake()
  // (never from inside a fiber). One fiber waits on a Wakeup at a time.
  class Wakeup {
   public:
    bool waiting() const { return waiter != nullptr; }

   private:
    friend class EventLoop;
    FiberTask* waiter = nullptr;
  };
  // In a fiber of this loop: until wake(wakeup) or `deadline`; true when woken.
  bool waitFor(Wakeup& wakeup, Clock::time_point deadline);
  // Outside of fibers: resumes the fiber waiting on `wakeup`, if any, until it
  // next waits.
  void wake(Wakeup& wakeup);

  // Work put off to the end of the loop's turn: it runs once the events that
  // the loop read in one wait have been handled, before it waits again (and
  // before run() returns). Queued once however often it is asked for in a
  // turn; it must stay alive until it has run.
  class TurnEndTask {
   public:
    virtual void run() = 0;

   protected:
    ~TurnEndTask() = default;

   private:
    friend class EventLoop;
    bool queued = false;
  };
  void atTurnEnd(TurnEndTask& task);

  // Runs `body` in a fiber of this loop, from now until it first waits, and
  // `finished` on the loop once it has ended. False when no stack could be had.
  bool spawn(std::function<void()> body, std::function<void()> finished);
  std::size_t fibers() const { return runningFibers; }

  // Runs until quit().
  void run();
  // Thread-safe: `task` runs on the loop's thread, soon.
  void post(std::function<void()> task);
  // Thread-safe.
  void quit();


 private:
  friend class Timer;
  class WaitTimer;
  class StackTidier final : public Timer {
   public:
    explicit StackTidier(StackPool& pool) : pool(pool) {}

   protected:
    void fire() override { pool.tidy(); }

   private:
    StackPool& pool;
  };
  static constexpr std::chrono::seconds kStackTidyInterval{1};
  bool wait(Handle& handle, bool toRead, Clock::time_point deadline);
  void dispatch(Handle* handle, std::uint32_t events);
  void resume(FiberTask* task);
  void runPosted();
  void runTurnEndTasks();
  void sweep(Clock::time_point now);
  int waitMilliseconds(Clock::time_point now) const;

  // Const after construction.
  int epollFd = -1;
  int wakeFd = -1;

  // Used on the loop's thread only.
  StackPool stackPool;
  // Armed timers, in a wheel of one slot per sweep interval: a timer is in
  // the slot of its deadline (the first not yet swept, if that has passed), so
  // that a sweep looks only at the timers due since the last one, and at those
  // due a whole turn of the wheel later, however many are armed.
  static std::int64_t slotOf(Clock::time_point when);
  std::vector<Timer*> wheel = std::vector<Timer*>(kWheelSlots, nullptr);
  std::int64_t sweptUpTo = 0;  // the slot the next sweep begins with
  std::size_t armedTimers = 0;
  Timer* firing = nullptr;
  Clock::time_point nextSweep;
  std::vector<std::unique_ptr<Handle>> closedHandles;  // freed after each round of events
  StackTidier stackTidier{stackPool};  // armed while the pool keeps more than its minimum
  std::vector<TurnEndTask*> turnEndTasks;
  std::size_t runningFibers = 0;
  FiberTask* runningTask = nullptr;
  bool quitting = false;

  std::mutex postedMutex;
  std::vector<std::function<void()>> posted;  // guarded by postedMutex
  bool quitRequested = false;                 // guarded by postedMutex
};

}  // namespace zerith
