// A fiber: a function that runs on a stack of its own and can suspend itself
// in the middle, so that code written as a sequence of blocking calls waits
// without holding its thread. The event loop runs fibers and resumes each one
// when what it waits for has happened. Stacks come from a StackPool of the
// loop's thread. A fiber belongs to the thread that made it: it is resumed and
// suspended on that thread only.
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace zerith {

// Fiber stacks of one thread: 8 MiB of address space each, the size of a
// thread's stack, since the code that runs on them (the library's regular
// expressions among it) may recurse as deeply as on a thread. Only the pages
// a fiber touches take memory; returned stacks are kept for the next fiber:
// as many as were in use at once lately, so that a loop that serves hundreds
// of requests at a time does not map and unmap a stack for each (every unmap
// stops each processor the process runs on to flush its address cache).
// Not thread-safe.
class StackPool {
 public:
  static constexpr std::size_t kStackSize = 8 * 1024 * 1024;
  // A returned stack keeps at most this much of its memory.
  static constexpr std::size_t kKeptDepth = 256 * 1024;
  // Kept in any case, and at most.
  static constexpr std::size_t kMinKept = 64;
  static constexpr std::size_t kMaxKept = 4096;

  StackPool() = default;
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Null when the address space cannot be had.
  void* take();
  void give(void* base);

  // Gives back the memory of `base`'s stack below `depth` from its top, when
  // the fiber has gone deeper than that (a mark there is overwritten). The
  // fiber must not be running below that depth.
  static void trim(void* base, std::size_t depth);

  // Unmaps the kept stacks that the most in use at once since the last call
  // would not have needed; about once a second.
  void tidy();
  // Whether tidy() may have stacks to give back.
  bool keepsMoreThanTheMinimum() const { return kept.size() > kMinKept; }

 private:
  std::vector<void*> kept;
  std::size_t inUse = 0;
  std::size_t peakInUse = 0;  // since the last tidy()
};

class Fiber {
 public:
  // Does not run `body` yet; resume() starts it. `pool` must outlive the fiber.
  Fiber(StackPool& pool, std::function<void()> body);
  ~Fiber();  // a fiber is destroyed only once it has finished
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Whether the fiber has a stack (the pool may have failed).
  bool valid() const { return stackBase != nullptr; }
  // Runs the fiber until it suspends itself or finishes. On its thread only,
  // outside of any fiber.
  void resume();
  bool finished() const { return done; }

  // Suspends the fiber that runs on this thread; returns when it is resumed.
  static void suspend();
  // A slot of the running fiber's own, or of the thread's outside of fibers:
  // what code would keep in a thread_local must live here, since the fibers
  // of a thread take turns in the middle of their work.
  static constexpr std::size_t kLocalSlots = 2;
  static void*& local(std::size_t slot);
  // The fiber running on this thread, or null.
  static Fiber* current();

 private:
  struct Stack;
  void switchIn();

  StackPool& pool;
  std::function<void()> body;
  void* stackBase = nullptr;
  boost::context::fiber context;  // the fiber while it is suspended
  boost::context::fiber caller;   // the thread's own context while the fiber runs
  bool done = false;
  void* locals[kLocalSlots] = {};
  // Sanitizer bookkeeping of the switches.
  void* fakeStack = nullptr;
  void* tsanFiber = nullptr;
  void* tsanCaller = nullptr;
  const void* callerStackBottom = nullptr;
  std::size_t callerStackSize = 0;
};

}  // namespace zerith
