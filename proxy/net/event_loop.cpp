/*
 * Runs fibers and callbacks on one thread around epoll_wait. Each turn handles the events read,
 * which run posted tasks, resume waiting fibers or call listeners; then it sweeps the timers if
 * due, runs the turn-end tasks and frees closed handles. A fiber waits by leaving its task in a
 * handle or wakeup, with a timer on its own stack, and whichever comes first, event or deadline,
 * takes the task out and resumes it. As nothing preempts a fiber on the thread, only the posted
 * tasks and the quit request need a lock.
 */
#include "proxy/net/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace zerith {

namespace {

thread_local EventLoop* loopOnThisThread = nullptr;

constexpr int kEventsPerWait = 256;
// EPOLLHUP and EPOLLERR count as ready in both directions, so that a waiting fiber repeats its
// call and learns of the failure from it.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

void Timer::arm(EventLoop& on, Clock::time_point when) {
  cancel();
  deadline = when;
  loop = &on;
  // A deadline already swept past goes to the first slot still to be swept; in its own slot it
  // would wait for a whole turn of the wheel. Slot 5000 lands in list 904 (5000 - 4096), together
  // with slot 904.
  const std::int64_t slot = std::max(EventLoop::slotOf(when), on.sweptUpTo);
  list = &on.wheel[static_cast<std::size_t>(slot) % EventLoop::kWheelSlots];
  previous = nullptr;
  next = *list;
  if (next != nullptr) next->previous = this;
  *list = this;
  ++on.armedTimers;
}

void Timer::cancel() {
  if (list == nullptr) return;
  if (previous != nullptr) {
    previous->next = next;
  } else {
    *list = next;
  }
  if (next != nullptr) next->previous = previous;
  // sweep() has already taken a timer in `firing` off the count when it moved it there, so it must
  // not be counted down twice.
  if (list != &loop->firing) --loop->armedTimers;
  previous = next = nullptr;
  list = nullptr;
}

// A fiber with what runs after it.
struct FiberTask {
  FiberTask(StackPool& pool, std::function<void()> body, std::function<void()> finished)
      : fiber(pool, std::move(body)), finished(std::move(finished)) {}
  Fiber fiber;
  std::function<void()> finished;
};

// Resumes a waiting fiber when its deadline passes.
class EventLoop::WaitTimer final : public Timer {
 public:
  WaitTimer(EventLoop& loop, Handle& handle) : loop(loop), handle(handle) {}
  bool expired = false;

 protected:
  void fire() override {
    expired = true;
    FiberTask* task = handle.waiter;
    handle.waiter = nullptr;
    // The timer lives on the stack of the fiber resumed here and may be gone when resume()
    // returns, so nothing may touch it afterwards.
    if (task != nullptr) loop.resume(task);
  }

 private:
  EventLoop& loop;
  Handle& handle;
};

EventLoop::EventLoop()
    : epollFd(epoll_create1(EPOLL_CLOEXEC)), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake descriptor
  epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
  const Clock::time_point now = Clock::now();
  nextSweep = now + kSweepInterval;
  sweptUpTo = slotOf(now);
}

std::int64_t EventLoop::slotOf(Clock::time_point when) {
  // Rounds down: 12,345 ms falls in slot 246, which covers 12,300 to 12,349 ms.
  return std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count() / kSweepInterval.count();
}

EventLoop::~EventLoop() {
  closedHandles.clear();
  ::close(wakeFd);
  ::close(epollFd);
}

EventLoop* EventLoop::current() { return loopOnThisThread; }

EventLoop::Handle* EventLoop::watch(int fd, Listener* listener, bool sharedListener) {
  auto handle = std::make_unique<Handle>();
  handle->descriptor = fd;
  handle->owner = listener;
  epoll_event event{};
  event.events = sharedListener ? (EPOLLIN | EPOLLEXCLUSIVE) : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  event.data.ptr = handle.get();
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return nullptr;
  return handle.release();
}

void EventLoop::close(Handle* handle) {
  assert(handle->waiter == nullptr);
  handle->closed = true;
  // Taken out of the set first: closing takes it out only with the last
  // descriptor of the socket, and others may live on: a shared listener's in
  // other loops, or a child process's forked at this moment until it execs,
  // during which events would still name the handle after it has been freed.
  epoll_ctl(epollFd, EPOLL_CTL_DEL, handle->descriptor, nullptr);
  ::close(handle->descriptor);
  handle->descriptor = -1;
  closedHandles.emplace_back(handle);
}

void EventLoop::enable(Handle* handle, bool enabled) {
  // An exclusive registration cannot be modified: it is taken out and put
  // back.
  if (enabled) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = handle;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, handle->descriptor, &event);
  } else {
    epoll_ctl(epollFd, EPOLL_CTL_DEL, handle->descriptor, nullptr);
  }
}

bool EventLoop::waitReadable(Handle& handle, Clock::time_point deadline) { return wait(handle, true, deadline); }

bool EventLoop::waitWritable(Handle& handle, Clock::time_point deadline) { return wait(handle, false, deadline); }

bool EventLoop::wait(Handle& handle, bool toRead, Clock::time_point deadline) {
  for (;;) {
    if (handle.closed) return false;
    // The flag is looked at before the deadline, so a descriptor known to be ready succeeds even
    // when the time is up.
    if (toRead ? handle.mayRead : handle.mayWrite) return true;
    if (Clock::now() >= deadline) return false;
    FiberTask* self = runningTask;
    assert(self != nullptr && handle.waiter == nullptr);
    // Its destructor takes the timer out of the wheel when an event resumes the fiber first.
    WaitTimer timer(*this, handle);
    timer.arm(*this, deadline);
    handle.waiter = self;
    handle.waitsToRead = toRead;
    Fiber::suspend();
    handle.waiter = nullptr;
    if (timer.expired) return false;
  }
}

namespace {

// Resumes a fiber that waits for a wakeup when its deadline passes.
class WakeupTimer final : public Timer {
 public:
  explicit WakeupTimer(std::function<void()> expire) : expire(std::move(expire)) {}

 protected:
  void fire() override { expire(); }

 private:
  std::function<void()> expire;
};

}  // namespace

bool EventLoop::waitFor(Wakeup& wakeup, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  FiberTask* self = runningTask;
  assert(self != nullptr && wakeup.waiter == nullptr);
  bool expired = false;
  WakeupTimer timer([this, &wakeup, &expired] {
    expired = true;
    wake(wakeup);
  });
  timer.arm(*this, deadline);
  wakeup.waiter = self;
  Fiber::suspend();
  wakeup.waiter = nullptr;
  return !expired;
}

// A wake with no fiber waiting leaves no trace, so the waiting code must check its condition
// before it calls waitFor(). `waiter` is cleared before the resume, because clearing it afterwards
// would erase a new wait that the fiber may have begun meanwhile.
void EventLoop::wake(Wakeup& wakeup) {
  FiberTask* task = wakeup.waiter;
  if (task == nullptr) return;
  wakeup.waiter = nullptr;
  resume(task);
}

bool EventLoop::spawn(std::function<void()> body, std::function<void()> finished) {
  auto task = std::make_unique<FiberTask>(stackPool, std::move(body), std::move(finished));
  if (!task->fiber.valid()) return false;
  // Counted first, as the body may run to its end within resume(), which counts it down again. The
  // task then belongs to resume(), which deletes it once the fiber has finished.
  ++runningFibers;
  resume(task.release());
  return true;
}

void EventLoop::resume(FiberTask* task) {
  FiberTask* outer = runningTask;
  runningTask = task;
  task->fiber.resume();
  runningTask = outer;
  if (!task->fiber.finished()) return;
  std::unique_ptr<FiberTask> ended(task);
  --runningFibers;
  if (ended->finished) ended->finished();
}

void EventLoop::dispatch(Handle* handle, std::uint32_t events) {
  if (handle->closed) return;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) handle->hungUp = true;
  if (events & kReadEvents) handle->mayRead = true;
  if (events & kWriteEvents) handle->mayWrite = true;
  FiberTask* waiter = handle->waiter;
  // An event for the other direction only sets its flag: a fiber waiting to read sleeps on through
  // EPOLLOUT, and the listener is not told either while a fiber waits.
  if (waiter != nullptr && (handle->waitsToRead ? handle->mayRead : handle->mayWrite)) {
    handle->waiter = nullptr;
    resume(waiter);
    return;
  }
  if (handle->owner != nullptr && waiter == nullptr) handle->owner->onReady();
}

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(postedMutex);
    posted.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  // The write is refused only while the counter is full, and then the descriptor is readable
  // already, so the loop wakes all the same.
  ssize_t ignored = write(wakeFd, &one, sizeof one);
  (void)ignored;
}

void EventLoop::quit() {
  {
    std::lock_guard<std::mutex> lock(postedMutex);
    quitRequested = true;
  }
  std::uint64_t one = 1;
  ssize_t ignored = write(wakeFd, &one, sizeof one);
  (void)ignored;
}

void EventLoop::runPosted() {
  std::uint64_t count = 0;
  // Read before the list is taken: a task posted after the swap then makes the descriptor readable
  // again. The other way round, this read could swallow its wakeup and leave the task lying.
  ssize_t ignored = read(wakeFd, &count, sizeof count);
  (void)ignored;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(postedMutex);
    tasks.swap(posted);
    if (quitRequested) quitting = true;
  }
  for (auto& task : tasks) task();
}

void EventLoop::atTurnEnd(TurnEndTask& task) {
  if (task.queued) return;
  task.queued = true;
  turnEndTasks.push_back(&task);
}

void EventLoop::runTurnEndTasks() {
  // A task may queue others while it runs.
  for (std::size_t i = 0; i < turnEndTasks.size(); ++i) {
    TurnEndTask* task = turnEndTasks[i];
    // Cleared first, so that run() may queue the task again; it then runs once more in this same
    // pass.
    task->queued = false;
    task->run();
  }
  turnEndTasks.clear();
}

int EventLoop::waitMilliseconds(Clock::time_point now) const {
  if (armedTimers == 0) return -1;
  // Rounded up: a wait rounded down to 0 would spin through the last
  // millisecond before the sweep.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - now);
  return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

void EventLoop::sweep(Clock::time_point now) {
  // Overdue timers move to their own list first, so that one that fires may
  // cancel or arm any other. The slot of now is looked at again next time:
  // some of its timers may be due later in it.
  const std::int64_t nowSlot = slotOf(now);
  // One turn of the wheel visits every list, so a late sweep need not go further: from slot 100
  // with now in slot 9000 it ends at 4195, having seen all 4096 lists.
  const std::int64_t last = std::min<std::int64_t>(nowSlot, sweptUpTo + static_cast<std::int64_t>(kWheelSlots) - 1);
  for (std::int64_t slot = sweptUpTo; slot <= last; ++slot) {
    for (Timer* timer = wheel[static_cast<std::size_t>(slot) % kWheelSlots]; timer != nullptr;) {
      Timer* next = timer->next;
      if (timer->deadline <= now) {
        timer->cancel();
        timer->list = &firing;
        timer->next = firing;
        if (firing != nullptr) firing->previous = timer;
        firing = timer;
      }
      timer = next;
    }
  }
  // Set before any timer fires, so that one armed again in fire() goes into a slot the next sweep
  // still visits.
  sweptUpTo = std::max(sweptUpTo, nowSlot);
  while (firing != nullptr) {
    Timer* timer = firing;
    // Unlinked before it fires, so fire() may arm it again or destroy it; it is not touched
    // afterwards.
    timer->cancel();
    timer->fire();
  }
}

void EventLoop::run() {
  EventLoop* outer = loopOnThisThread;
  loopOnThisThread = this;
  epoll_event events[kEventsPerWait];
  while (!quitting) {
    Clock::time_point now = Clock::now();
    if (armedTimers == 0) nextSweep = now + kSweepInterval;
    int ready = epoll_wait(epollFd, events, kEventsPerWait, waitMilliseconds(now));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) {
        runPosted();
      } else {
        dispatch(static_cast<Handle*>(events[i].data.ptr), events[i].events);
      }
    }
    if (armedTimers != 0) {
      now = Clock::now();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + kSweepInterval;
      }
    }
    runTurnEndTasks();
    if (!stackTidier.armed() && stackPool.keepsMoreThanTheMinimum()) {
      stackTidier.arm(*this, Clock::now() + kStackTidyInterval);
    }
    // Turn-end tasks may close descriptors too, so the handles are freed after them, when no event
    // of this turn will be looked at any more.
    closedHandles.clear();
  }
  runTurnEndTasks();
  loopOnThisThread = outer;
}

}  // namespace zerith
