#include "proxy/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zerith {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kDeadline{10};

// Jobs that hold their thread until the gate opens; counts how many run now.
class Gate {
 public:
  std::function<void()> heldJob() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      ++started;
      changed.notify_all();
      changed.wait_for(lock, kDeadline, [this] { return open; });
      --running;
      changed.notify_all();
    };
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // True when `count` jobs are running at once before the deadline.
  bool waitRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return running == count; });
  }
  int runningNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int started = 0;
  bool open = false;
};

bool waitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(WorkerPoolTest, FixedPoolRunsNoMoreJobsThanThreadsAndQueuesTheRest) {
  WorkerPool pool(2, 0, seconds(5));
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.enqueue(gate.heldJob()));
  ASSERT_TRUE(gate.waitRunning(2));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(gate.runningNow(), 2);
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.openGate();
  ASSERT_TRUE(gate.waitRunning(0));
  pool.shutdown();
}

// Every job of a burst needs a thread of its own: threads that are idle but
// about to take an earlier job of the same burst must not count as free.
TEST(WorkerPoolTest, GrownPoolStartsEveryJobOfABurst) {
  WorkerPool pool(2, 16, seconds(30));

  Gate atIdlePool;  // the base threads are waiting when the burst comes
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.enqueue(atIdlePool.heldJob()));
  EXPECT_TRUE(atIdlePool.waitRunning(8)) << "only " << atIdlePool.runningNow() << " of 8 jobs started";
  atIdlePool.openGate();
  ASSERT_TRUE(atIdlePool.waitRunning(0));

  Gate holders;  // now two threads are busy and the others idle
  ASSERT_TRUE(pool.enqueue(holders.heldJob()));
  ASSERT_TRUE(pool.enqueue(holders.heldJob()));
  ASSERT_TRUE(holders.waitRunning(2));
  Gate whileBusy;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.enqueue(whileBusy.heldJob()));
  EXPECT_TRUE(whileBusy.waitRunning(12)) << "only " << whileBusy.runningNow() << " of 12 jobs started";
  // Threads of the first burst may still be on their way back to the pool
  // when the second comes; the pool then starts one more than it needs.
  EXPECT_GE(pool.threadCount(), 14u);
  EXPECT_LE(pool.threadCount(), 16u);

  whileBusy.openGate();
  holders.openGate();
  ASSERT_TRUE(whileBusy.waitRunning(0));
  ASSERT_TRUE(holders.waitRunning(0));
  pool.shutdown();
}

TEST(WorkerPoolTest, GrowsNoFurtherThanItsMaximumAndShrinksBackWhenIdle) {
  WorkerPool pool(1, 3, milliseconds(50));
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.enqueue(gate.heldJob()));
  ASSERT_TRUE(gate.waitRunning(3));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(gate.runningNow(), 3);
  EXPECT_EQ(pool.threadCount(), 3u);

  gate.openGate();
  ASSERT_TRUE(gate.waitRunning(0));
  EXPECT_TRUE(waitFor([&] { return pool.threadCount() == 1; })) << pool.threadCount() << " threads left";
  // The base thread still serves.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.enqueue([&ran] { ran = true; }));
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
  pool.shutdown();
}

TEST(WorkerPoolTest, ShutdownFinishesQueuedJobsAndRefusesNewOnes) {
  std::atomic<int> done{0};
  WorkerPool pool(1, 4, seconds(5));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.enqueue([&done] {
      std::this_thread::sleep_for(milliseconds(2));
      ++done;
    }));
  }
  pool.shutdown();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(pool.enqueue([&done] { ++done; }));
  pool.shutdown();
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace zerith
