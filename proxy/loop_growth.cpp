#include "proxy/loop_growth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace zerith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMonitorInterval{1};
// How long one reading of the run queue answers for: under load, loops ask on
// most requests.
constexpr std::chrono::nanoseconds kReadingLifetime = std::chrono::milliseconds(1);

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

ProcessorLoad::ProcessorLoad()
    : fd(open("/proc/loadavg", O_RDONLY | O_CLOEXEC)), processors(sysconf(_SC_NPROCESSORS_ONLN)) {}

ProcessorLoad::~ProcessorLoad() {
  if (fd >= 0) close(fd);
}

bool ProcessorLoad::processorIdle() const {
  const std::int64_t now = nowNanoseconds();
  if (now - lastReading.load(std::memory_order_relaxed) < kReadingLifetime.count()) {
    return lastAnswer.load(std::memory_order_relaxed);
  }
  bool idle = readProcessorIdle();
  lastAnswer.store(idle, std::memory_order_relaxed);
  lastReading.store(now, std::memory_order_relaxed);
  return idle;
}

bool ProcessorLoad::readProcessorIdle() const {
  char text[128];
  // Read from the start each time; pread leaves no offset to share.
  ssize_t length = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
  if (length <= 0 || processors <= 0) return true;
  text[length] = '\0';
  // "0.52 0.58 0.59 3/467 12345": the fourth field is runnable/all.
  const char* field = text;
  for (int spaces = 0; spaces < 3; ++spaces) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return true;
    ++field;
  }
  char* end = nullptr;
  unsigned long runnable = std::strtoul(field, &end, 10);
  if (end == field) return true;
  return runnable < static_cast<unsigned long>(processors);
}

LoopGrowth::LoopGrowth(const Settings& settings, Probes probes)
    : settings(settings), probes(std::move(probes)), lastFinished(nowNanoseconds()) {
  if (this->settings.softLoops >= this->settings.maxLoops) return;  // growth is never refused
  try {
    monitorThread = std::thread(&LoopGrowth::monitor, this);
  } catch (const std::system_error&) {
    // Without the monitor a refused growth would never be retried: the
    // growth is not refused then.
  }
}

LoopGrowth::~LoopGrowth() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (monitorThread.joinable()) monitorThread.join();
}

void LoopGrowth::startBaseLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    loopCount.fetch_add(1);
    if (!probes.startLoop(false)) loopCount.fetch_sub(1);
  }
}

void LoopGrowth::requestTaken() {
  std::size_t busy = busyLoops.fetch_add(1) + 1;
  std::size_t loops = loopCount.load();
  if (busy < loops || loops >= settings.maxLoops) return;
  if (loops < settings.softLoops || !monitorThread.joinable() || probes.processorIdle()) {
    grow();
    return;
  }
  // Under load this happens on most requests: wake the monitor only when it
  // is not watching already.
  if (watching.exchange(true)) return;
  { std::lock_guard<std::mutex> lock(mutex); }  // the monitor is in its wait, or has yet to check
  wake.notify_one();
}

void LoopGrowth::requestFinished() {
  lastFinished.store(nowNanoseconds());
  busyLoops.fetch_sub(1);
}

void LoopGrowth::loopEnded() { loopCount.fetch_sub(1); }

bool LoopGrowth::grow() {
  std::size_t loops = loopCount.load();
  do {
    if (loops >= settings.maxLoops) return false;
  } while (!loopCount.compare_exchange_weak(loops, loops + 1));
  if (probes.startLoop(true)) return true;
  loopCount.fetch_sub(1);
  return false;
}

bool LoopGrowth::stalled() const {
  auto stall = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.stallTime).count();
  return nowNanoseconds() - lastFinished.load() >= stall;
}

void LoopGrowth::monitor() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || watching.load(); });
    if (stopping) return;
    // Watch while no loop is free; a loop that finishes, or one added here,
    // ends the watch.
    bool atBound = false;
    while (!stopping && noLoopFree()) {
      wake.wait_for(lock, kMonitorInterval);
      if (stopping || !noLoopFree() || !probes.requestWaiting()) continue;
      if (stalled() || probes.processorIdle()) {
        lock.unlock();
        bool grown = grow();
        lock.lock();
        if (!grown) {
          atBound = true;  // at the bound, or no thread to be had
          break;
        }
      }
    }
    watching.store(false);
    // A loop that took the last free place after the last look found the
    // watch still on and did not wake the monitor.
    if (!atBound && noLoopFree()) watching.store(true);
  }
}

}  // namespace zerith
