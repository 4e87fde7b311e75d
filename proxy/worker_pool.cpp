#include "proxy/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace zerith {

WorkerPool::WorkerPool(std::size_t baseThreads, std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads(std::max(baseThreads, maxThreads)), idleTimeout(idleTimeout) {
  std::lock_guard<std::mutex> lock(mutex);
  baseWorkers.reserve(baseThreads);
  for (std::size_t i = 0; i < baseThreads; ++i) {
    ++idleThreads;
    try {
      baseWorkers.emplace_back(&WorkerPool::work, this, extraWorkers.end(), false);
    } catch (const std::system_error&) {
      --idleThreads;  // the system has no thread to give; the pool makes do with fewer
      break;
    }
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    jobs.push_back(std::move(job));
    // Every waiting job needs a free thread of its own. Counting threads that
    // are merely waiting on the condition would let a second job arrive before
    // the first one's thread woke and leave it queued behind busy threads.
    if (jobs.size() > idleThreads && baseWorkers.size() + extraWorkers.size() < maxThreads) {
      ++idleThreads;
      auto self = extraWorkers.emplace(extraWorkers.end());
      try {
        *self = std::thread(&WorkerPool::work, this, self, true);
      } catch (const std::system_error&) {
        // No thread now: the job waits for one that is running.
        --idleThreads;
        extraWorkers.erase(self);
      }
    }
  }
  jobReady.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping && baseWorkers.empty() && extraWorkers.empty()) return;
    stopping = true;
  }
  jobReady.notify_all();

  std::vector<std::thread> base;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base.swap(baseWorkers);
  }
  for (std::thread& worker : base) worker.join();
  // Extra threads detach and leave the list as they end; once it is empty,
  // none of them touches the pool again.
  std::unique_lock<std::mutex> lock(mutex);
  jobReady.wait(lock, [this] { return extraWorkers.empty(); });
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return baseWorkers.size() + extraWorkers.size();
}

void WorkerPool::work(ExtraThreads::iterator self, bool extra) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    auto hasJobOrStop = [this] { return !jobs.empty() || stopping; };
    bool woken = true;
    if (extra) {
      woken = jobReady.wait_for(lock, idleTimeout, hasJobOrStop);
    } else {
      jobReady.wait(lock, hasJobOrStop);
    }
    --idleThreads;
    if (!woken || jobs.empty()) break;  // idle too long, or stopping with nothing left

    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds is released outside the lock
    lock.lock();
    ++idleThreads;
  }
  if (extra) {
    // An ended thread gives its stack back at once instead of waiting to be
    // joined; after the unlock below it touches nothing of the pool.
    self->detach();
    extraWorkers.erase(self);
    // shutdown() may be waiting for the last extra thread to end.
    if (stopping) jobReady.notify_all();
  }
}

}  // namespace zerith
