/*
 * Switches between a thread's own stack and fibers that run on pooled stacks. resume() enters a
 * fiber and returns when its body suspends or ends; each side keeps the context of the other,
 * renewed at every switch, as a context can be resumed only once. runningFiber names the fiber
 * running on this thread, and resume() alone sets and clears it. The pool counts the stacks in
 * use, keeps returned ones and gives deep pages back to the system, led by a mark on each stack.
 */
#include "proxy/net/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZERITH_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ZERITH_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZERITH_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZERITH_FIBER_TSAN 1
#endif

#ifdef ZERITH_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef ZERITH_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zerith {

namespace {

constexpr std::size_t kGuardSize = 64 * 1024;  // below the stack, never mapped readable
// Written kKeptDepth below the top of each stack. Once the place holds another value, a fiber has
// been that deep and pages beneath may be in use.
constexpr std::uint64_t kDepthMark = 0x7a657269746866ULL;

thread_local Fiber* runningFiber = nullptr;

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

char* stackTop(void* base) { return static_cast<char*>(base) + StackPool::kStackSize; }

std::uint64_t* depthMark(void* base, std::size_t depth) {
  return reinterpret_cast<std::uint64_t*>(stackTop(base) - depth);
}

// Hands boost.context a stack that the pool has already given out, and gives
// it back when the fiber's context is released.
struct PooledStack {
  StackPool* pool;
  void* base;
  boost::context::stack_context allocate() {
    boost::context::stack_context stack;
    stack.size = StackPool::kStackSize - kGuardSize;
    stack.sp = stackTop(base);
    return stack;
  }
  void deallocate(boost::context::stack_context&) noexcept { pool->give(base); }
};

}  // namespace

StackPool::~StackPool() {
  for (void* base : kept) munmap(base, kStackSize);
}

void* StackPool::take() {
  if (!kept.empty()) {
    void* base = kept.back();
    kept.pop_back();
    peakInUse = std::max(peakInUse, ++inUse);
    return base;
  }
  void* base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                    -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // An overflow then faults at the guard instead of writing into whatever mapping lies below.
  if (mprotect(base, kGuardSize, PROT_NONE) != 0) {
    munmap(base, kStackSize);
    return nullptr;
  }
  *depthMark(base, kKeptDepth) = kDepthMark;
  peakInUse = std::max(peakInUse, ++inUse);
  return base;
}

void StackPool::give(void* base) {
  --inUse;
  // Restores the mark too, so that a kept stack is ready for the next fiber.
  trim(base, kKeptDepth);
  if (kept.size() >= kMaxKept) {
    munmap(base, kStackSize);
    return;
  }
  kept.push_back(base);
}

void StackPool::tidy() {
  // Stacks that the busiest moment since the last tidy needed beyond those in use now: a peak of
  // 40 with 10 in use keeps up to 30, or kMinKept if that is more. The peak then starts again from
  // the present number.
  const std::size_t needed = peakInUse > inUse ? peakInUse - inUse : 0;
  const std::size_t keep = std::max(kMinKept, needed);
  while (kept.size() > keep) {
    munmap(kept.back(), kStackSize);
    kept.pop_back();
  }
  peakInUse = inUse;
}

void StackPool::trim(void* base, std::size_t depth) {
  std::uint64_t* mark = depthMark(base, depth);
  if (*mark == kDepthMark) return;
  // Everything below the mark is dead: the fiber runs above it, or not at all.
  char* from = static_cast<char*>(base) + kGuardSize;
  // Rounded down to a page start, so that the page of the mark survives: with 4096-byte pages a
  // mark at 0x7f40 gives 0x7000. The pages below read as zeros when touched again.
  char* to = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(mark) & ~(pageSize() - 1));
  if (to > from) madvise(from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
  *mark = kDepthMark;
}

Fiber::Fiber(StackPool& pool, std::function<void()> body) : pool(pool), body(std::move(body)) {
  stackBase = pool.take();
  if (stackBase == nullptr) return;
  // Nothing runs yet: the function is entered by the first resume(). It holds `this`, so the Fiber
  // must stay at its address.
  context = boost::context::fiber(std::allocator_arg, PooledStack{&pool, stackBase},
                                  [this](boost::context::fiber&& resumer) {
                                    caller = std::move(resumer);
                                    switchIn();
                                    // The member, not the constructor's parameter of the same
                                    // name, which has been moved from and is gone by now.
                                    this->body();
                                    done = true;
#ifdef ZERITH_FIBER_ASAN
                                    __sanitizer_start_switch_fiber(nullptr, callerStackBottom, callerStackSize);
#endif
#ifdef ZERITH_FIBER_TSAN
                                    __tsan_switch_to_fiber(tsanCaller, 0);
#endif
                                    // Ends the context: its stack goes back to the pool, and
                                    // resume() is left with an empty context.
                                    return std::move(caller);
                                  });
#ifdef ZERITH_FIBER_TSAN
  tsanFiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
  assert(done || !context);
#ifdef ZERITH_FIBER_TSAN
  if (tsanFiber != nullptr) __tsan_destroy_fiber(tsanFiber);
#endif
  // A fiber that never ran still holds its stack in `context`, which gives it
  // back when it is released here.
}

Fiber* Fiber::current() { return runningFiber; }

void*& Fiber::local(std::size_t slot) {
  thread_local void* threadLocals[kLocalSlots] = {};
  assert(slot < kLocalSlots);
  // A fiber's slots stay with it across suspensions, while code outside fibers shares the
  // thread's; a reference taken on one side must not be used for the other.
  return runningFiber != nullptr ? runningFiber->locals[slot] : threadLocals[slot];
}

void Fiber::switchIn() {
#ifdef ZERITH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, &callerStackBottom, &callerStackSize);
#endif
}

void Fiber::resume() {
  assert(runningFiber == nullptr && !done && context);
  runningFiber = this;
#ifdef ZERITH_FIBER_ASAN
  void* callerFakeStack = nullptr;
  __sanitizer_start_switch_fiber(&callerFakeStack, static_cast<char*>(stackBase) + kGuardSize,
                                 StackPool::kStackSize - kGuardSize);
#endif
#ifdef ZERITH_FIBER_TSAN
  tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber, 0);
#endif
  context = std::move(context).resume();
#ifdef ZERITH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFakeStack, nullptr, nullptr);
#endif
  runningFiber = nullptr;
}

void Fiber::suspend() {
  Fiber* self = runningFiber;
  assert(self != nullptr);
  // A fiber that went deep (a long regular expression match) gives those
  // pages back before it waits, perhaps for long; not while it is still down
  // there itself.
  char here;
  // `here` stands for the current depth. This frame must lie more than 4096 bytes above the mark,
  // which leaves room for the frames of the trim itself: they are live and must not be discarded.
  if (&here > reinterpret_cast<char*>(depthMark(self->stackBase, StackPool::kKeptDepth)) + 4096) {
    StackPool::trim(self->stackBase, StackPool::kKeptDepth);
  }
#ifdef ZERITH_FIBER_ASAN
  __sanitizer_start_switch_fiber(&self->fakeStack, self->callerStackBottom, self->callerStackSize);
#endif
#ifdef ZERITH_FIBER_TSAN
  __tsan_switch_to_fiber(self->tsanCaller, 0);
#endif
  // Execution stops inside this call until the next resume(), which supplies a new context to
  // return to.
  self->caller = std::move(self->caller).resume();
  self->switchIn();
}

}  // namespace zerith
