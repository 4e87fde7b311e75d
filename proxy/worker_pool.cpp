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
      joinRetiredLocked();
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
  ExtraThreads extra;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base.swap(baseWorkers);
  }
  for (std::thread& worker : base) worker.join();
  // Extra threads move themselves to the retired list as they end, so wait
  // for the list of running ones to empty before joining.
  std::unique_lock<std::mutex> lock(mutex);
  jobReady.wait(lock, [this] { return extraWorkers.empty(); });
  extra.swap(retiredWorkers);
  lock.unlock();
  for (std::thread& worker : extra) worker.join();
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
    retiredWorkers.splice(retiredWorkers.end(), extraWorkers, self);
    // shutdown() may be waiting for the last extra thread to retire.
    if (stopping) jobReady.notify_all();
  }
}

void WorkerPool::joinRetiredLocked() {
  // A retired thread has left the lock for good, so joining it here is safe.
  for (std::thread& worker : retiredWorkers) worker.join();
  retiredWorkers.clear();
}

}  // namespace zerith
