// How many processors this process may run on: the processors of its CPU
// affinity, fewer when a cgroup CPU quota (cgroup v2 "cpu.max", or v1
// "cpu.cfs_quota_us" over "cpu.cfs_period_us") allows less, rounded up. On an
// unrestricted machine that is the hardware-concurrency count. Pure functions
// of the process's state; safe anywhere.
#pragma once

#include <optional>
#include <string>

namespace zerith {

// 0 when nothing can be learnt.
unsigned processorCount();

// A cgroup v2 "cpu.max" text ("max 100000", "150000 100000"): the quota in
// processors, rounded up; nothing when there is no quota or it cannot be read.
std::optional<unsigned> processorsOfCpuMax(const std::string& text);
// The same of cgroup v1's quota and period (quota -1: none).
std::optional<unsigned> processorsOfCfsQuota(long long quota, long long period);

}  // namespace zerith
