/*
 * Works out how many processors the process may use by starting from the hardware count, replacing
 * it with the size of the affinity mask, and capping that with a cgroup CPU quota. The quota
 * search walks the cgroup v2 tree first and turns to the v1 files when that yields no limit. Both
 * formats end in processorsOfCfsQuota, so they round alike. Unreadable or malformed input counts
 * as "no limit" and is not reported as an error.
 */
#include "common/processor_count.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace zerith {

namespace {

// A file that cannot be opened gives empty text, which the parsers below take as no limit.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return file ? text.str() : std::string();
}

// The process's cgroup v2 path ("0::/system.slice/x.service"), or nothing.
std::optional<std::string> cgroupV2Path() {
  std::istringstream lines(readFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<unsigned> quotaProcessors() {
  if (std::optional<std::string> path = cgroupV2Path()) {
    // The limit of the process's own group or of any group above it.
    std::optional<unsigned> tightest;
    std::string group = *path;
    for (;;) {
      std::string text = readFile("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
      if (std::optional<unsigned> processors = processorsOfCpuMax(text)) {
        tightest = tightest ? std::min(*tightest, *processors) : *processors;
      }
      if (group.empty() || group == "/") break;
      std::string::size_type slash = group.rfind('/');
      // Steps to the parent: "/system.slice/x.service" becomes "/system.slice", then "/", whose
      // cpu.max is read last before the loop ends.
      group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
    if (tightest) return tightest;
  }
  std::istringstream quota(readFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"));
  std::istringstream period(readFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
  long long quotaValue = 0;
  long long periodValue = 0;
  if (quota >> quotaValue && period >> periodValue) return processorsOfCfsQuota(quotaValue, periodValue);
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> processorsOfCpuMax(const std::string& text) {
  std::istringstream fields(text);
  std::string quota;
  long long period = 0;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  try {
    std::size_t used = 0;
    long long value = std::stoll(quota, &used);
    // stoll stops at the first character that is no digit, so "15x" would pass as 15 without this
    // check.
    if (used != quota.size()) return std::nullopt;
    return processorsOfCfsQuota(value, period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<unsigned> processorsOfCfsQuota(long long quota, long long period) {
  // Also keeps a zero period out of the division below.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

unsigned processorCount() {
  unsigned count = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int inSet = CPU_COUNT(&allowed);
    if (inSet > 0) count = static_cast<unsigned>(inSet);
  }
  // A count of 0 means unknown, and min would keep that 0, so the quota then stands alone.
  if (std::optional<unsigned> quota = quotaProcessors()) count = count == 0 ? *quota : std::min(count, *quota);
  return count;
}

}  // namespace zerith
