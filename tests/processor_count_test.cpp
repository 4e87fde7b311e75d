/*
 * Checks the processor count from two sides: fixed quota inputs through the two parsing helpers,
 * then the live count against the calling thread's affinity mask. The quota cases need no
 * particular machine, while the live test only sets bounds, since the exact count depends on where
 * it runs.
 */
#include "common/processor_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

namespace zerith {
namespace {

TEST(ProcessorCountTest, CpuMaxTextsGiveTheQuotaRoundedUp) {
  struct Case {
    std::string text;
    std::optional<unsigned> processors;
  };
  // 150000 over 100000 is 1.5 and gives 2; 1000 over 100000 still gives 1, never 0. Text without
  // two usable numbers gives no value rather than a guess.
  const Case cases[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"150000 100000", 2u},
      {"150000 100000\n", 2u},  // as the file reads
      {"100000 100000", 1u},
      {"100001 100000", 2u},
      {"50000 100000", 1u},
      {"1000 100000", 1u},
      {"400000 100000", 4u},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"150000", std::nullopt},
      {"15x0000 100000", std::nullopt},
      {"150000 none", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(processorsOfCpuMax(c.text), c.processors) << '"' << c.text << '"';
}

TEST(ProcessorCountTest, CfsQuotaOverPeriodRoundedUp) {
  struct Case {
    long long quota;
    long long period;
    std::optional<unsigned> processors;
  };
  // A negative quota or a zero period gives no value, so the division is never reported as a
  // count.
  const Case cases[] = {
      {-1, 100000, std::nullopt}, {150000, 100000, 2u}, {100000, 100000, 1u}, {50000, 100000, 1u},
      {250000, 100000, 3u},       {100000, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(processorsOfCfsQuota(c.quota, c.period), c.processors) << c.quota << " / " << c.period;
  }
}

// Returns 0 when the mask can't be read, which the caller's ASSERT_GE turns into a failure.
unsigned affinityCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&allowed));
}

TEST(ProcessorCountTest, CountIsWithinTheAffinityOfTheCaller) {
  const unsigned allowed = affinityCount();
  ASSERT_GE(allowed, 1u);
  EXPECT_GE(processorCount(), 1u);
  EXPECT_LE(processorCount(), allowed);

  // A thread narrowed to fewer processors than the machine has counts those
  // alone, whatever the hardware holds.
  unsigned narrowed = 0;
  unsigned counted = 0;
  // Pid 0 means the calling thread, so narrowing here leaves the test's main thread as it was. An
  // early return keeps narrowed at 0, which fails the assertion after the join.
  std::thread probe([&] {
    cpu_set_t allowedSet;
    CPU_ZERO(&allowedSet);
    if (sched_getaffinity(0, sizeof allowedSet, &allowedSet) != 0) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowedSet)) {
        CPU_SET(cpu, &fewer);
        ++kept;
      }
    }
    if (sched_setaffinity(0, sizeof fewer, &fewer) != 0) return;
    narrowed = static_cast<unsigned>(CPU_COUNT(&fewer));
    counted = processorCount();
  });
  probe.join();
  ASSERT_GE(narrowed, 1u);
  EXPECT_GE(counted, 1u);
  EXPECT_LE(counted, narrowed);
}

}  // namespace
}  // namespace zerith
