#include "proxy/loop_growth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zerith {
namespace {

using namespace std::chrono_literals;

// The loops are only counted: a started loop is one that could take a
// request. The probes' answers are set by each test.
struct FakeServer {
  std::atomic<bool> requestWaiting{true};
  std::atomic<bool> processorIdle{false};
  std::atomic<int> started{0};

  LoopGrowth::Probes probes() {
    return {[this](bool) {
              ++started;
              return true;
            },
            [this] { return requestWaiting.load(); }, [this] { return processorIdle.load(); }};
  }
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

LoopGrowth::Settings settings(std::size_t softLoops, std::size_t maxLoops, std::chrono::milliseconds stallTime) {
  LoopGrowth::Settings result;
  result.softLoops = softLoops;
  result.maxLoops = maxLoops;
  result.stallTime = stallTime;
  return result;
}

TEST(LoopGrowthTest, BelowTheSoftBoundTheLastFreeLoopStartsAnotherAtOnce) {
  FakeServer server;
  LoopGrowth growth(settings(4, 16, 1h), server.probes());
  growth.startBaseLoops(2);
  growth.requestTaken();  // one of two busy: a loop is still free
  EXPECT_EQ(growth.loops(), 2u);
  growth.requestTaken();  // none free
  EXPECT_EQ(growth.loops(), 3u);
  growth.requestTaken();
  EXPECT_EQ(growth.loops(), 4u);
  growth.requestTaken();  // at the bound: busy processors, nothing stalled
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(growth.loops(), 4u);
  EXPECT_EQ(server.started.load(), 4);
}

TEST(LoopGrowthTest, BeyondTheSoftBoundALoopIsAddedOnlyWhileItCanHelp) {
  FakeServer server;
  LoopGrowth growth(settings(2, 16, 500ms), server.probes());
  growth.startBaseLoops(2);
  growth.requestTaken();
  growth.requestTaken();  // all busy, processors busy, requests finished just now
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(growth.loops(), 2u);

  // A processor that has nothing to run: the monitor adds a loop, and one
  // more each time that one is taken too.
  server.processorIdle = true;
  ASSERT_TRUE(waitFor([&] { return growth.loops() == 3; }));
  growth.requestTaken();
  EXPECT_EQ(growth.loops(), 4u);
  server.processorIdle = false;

  // No request waits: nothing to add, however long the loops stay busy.
  server.requestWaiting = false;
  growth.requestTaken();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(growth.loops(), 4u);

  // One waits, and no loop has finished a request for the stall time: every
  // loop is held, so one more is added.
  server.requestWaiting = true;
  ASSERT_TRUE(waitFor([&] { return growth.loops() == 5; }));

  // A loop that finishes a request frees itself: the watch ends.
  growth.requestFinished();
  growth.requestFinished();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(growth.loops(), 5u);
}

TEST(LoopGrowthTest, NeverBeyondTheMaximumAndEndedLoopsAreCounted) {
  FakeServer server;
  server.processorIdle = true;
  LoopGrowth growth(settings(1, 3, 1ms), server.probes());
  growth.startBaseLoops(1);
  for (int i = 0; i < 5; ++i) growth.requestTaken();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(growth.loops(), 3u);
  EXPECT_EQ(server.started.load(), 3);

  growth.loopEnded();
  EXPECT_EQ(growth.loops(), 2u);
}

}  // namespace
}  // namespace zerith
