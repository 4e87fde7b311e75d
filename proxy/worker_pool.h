// The threads that serve the gateway's connections. `baseThreads` live as long
// as the pool; when jobs wait and no thread is free, extra threads start, up to
// `maxThreads` in all, and each ends after `idleTimeout` without work.
// Thread-safe: enqueue() and shutdown() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zerith {

class WorkerPool {
 public:
  // maxThreads below baseThreads counts as baseThreads: a fixed pool.
  WorkerPool(std::size_t baseThreads, std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues `job` for the next free thread, starting one when none is free and
  // the pool may grow (when the system cannot start a thread, the job waits
  // for a running one). False once shutdown() has begun; the job is dropped.
  bool enqueue(std::function<void()> job);

  // Refuses new jobs, lets the threads finish every queued one, joins them.
  void shutdown();

  // Threads running now, idle or busy.
  std::size_t threadCount() const;

 private:
  using ExtraThreads = std::list<std::thread>;

  void work(ExtraThreads::iterator self, bool extra);

  // Const after construction.
  const std::size_t maxThreads;
  const std::chrono::milliseconds idleTimeout;

  mutable std::mutex mutex;
  std::condition_variable jobReady;
  // Guarded by `mutex`. `idleThreads` counts threads free to take a job,
  // including extra threads that have been started but not yet run.
  std::deque<std::function<void()>> jobs;
  std::size_t idleThreads = 0;
  bool stopping = false;
  std::vector<std::thread> baseWorkers;
  ExtraThreads extraWorkers;  // an extra thread detaches and leaves the list as it ends
};

}  // namespace zerith
