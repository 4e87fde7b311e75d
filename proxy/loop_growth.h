// Decides when the gateway's serving loops grow by one. A loop is free while
// it waits on the readiness set or reads a head, and busy while it serves a
// request. The pool must never leave a request waiting while every loop is
// held by instances that take long to answer; but under load with quick
// instances, every loop beyond what keeps the processors busy only adds
// thread switches.
//
// So, when the last free loop takes a request: below `softLoops` a loop is
// added at once; from there on only while it can help, that is while a
// processor has nothing to run (the busy loops sleep on their instances). When
// no loop is free and a request waits, a monitor thread checks every
// millisecond and adds a loop once a processor is idle or no loop has
// finished a request for `stallTime` (every loop held by slow instances while
// other work keeps the processors busy). Extra loops end by themselves when
// idle; the owner reports it with loopEnded().
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace zerith {

class LoopGrowth {
 public:
  // The soft bound that the gateway uses, per worker thread.
  static constexpr std::size_t kSoftLoopsPerWorker = 8;

  struct Settings {
    std::size_t softLoops = 1;
    std::size_t maxLoops = 1;
    std::chrono::milliseconds stallTime{10};
  };
  struct Probes {
    // Starts one more loop, one that the pool keeps or (`extra`) one that ends
    // when idle; false when it cannot.
    std::function<bool(bool extra)> startLoop;
    // Whether a request waits for a free loop.
    std::function<bool()> requestWaiting;
    // Whether a processor has nothing to run.
    std::function<bool()> processorIdle;
  };

  LoopGrowth(const Settings& settings, Probes probes);
  ~LoopGrowth();  // stops the monitor
  LoopGrowth(const LoopGrowth&) = delete;
  LoopGrowth& operator=(const LoopGrowth&) = delete;

  // Starts `count` loops that the pool keeps (they count like the others).
  void startBaseLoops(std::size_t count);
  // A loop has taken a request; it may start another.
  void requestTaken();
  // A loop has finished its request.
  void requestFinished();
  // A loop has ended.
  void loopEnded();

  std::size_t loops() const { return loopCount.load(); }

 private:
  bool grow();
  bool noLoopFree() const { return busyLoops.load() >= loopCount.load(); }
  bool stalled() const;
  void monitor();

  // Const after construction.
  const Settings settings;
  const Probes probes;

  std::atomic<std::size_t> loopCount{0};
  std::atomic<std::size_t> busyLoops{0};
  std::atomic<std::int64_t> lastFinished;  // steady clock, nanoseconds

  std::mutex mutex;
  std::condition_variable wake;
  // No loop was free after a take: the monitor watches. Set by the loops,
  // cleared by the monitor; `mutex` orders a set against the monitor's wait.
  std::atomic<bool> watching{false};
  bool stopping = false;  // guarded by `mutex`
  std::thread monitorThread;  // not started when the system has no thread to give
};

// Tells whether a processor has nothing to run: fewer runnable tasks in the
// whole system (the caller counts as one) than processors, from /proc/loadavg.
// Says yes when that cannot be read. A reading serves the callers of the next
// millisecond. Owns one descriptor. Thread-safe.
class ProcessorLoad {
 public:
  ProcessorLoad();
  ~ProcessorLoad();
  ProcessorLoad(const ProcessorLoad&) = delete;
  ProcessorLoad& operator=(const ProcessorLoad&) = delete;

  bool processorIdle() const;

 private:
  bool readProcessorIdle() const;

  const int fd;
  const long processors;
  mutable std::atomic<std::int64_t> lastReading{std::numeric_limits<std::int64_t>::min() / 2};  // steady, ns
  mutable std::atomic<bool> lastAnswer{true};
};

}  // namespace zerith
