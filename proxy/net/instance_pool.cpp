/*
 * Keeps each idle connection as an Idle, a timer that holds the handle and sits in its address's
 * list. give() creates and arms it; it ends when take() removes it, when its timer fires into
 * dropIdle(), or with the pool. An armed Idle must stay in its list, since dropIdle() looks it up
 * there.
 */
#include "proxy/net/instance_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zerith {

namespace {

thread_local InstancePool* poolOnThisThread = nullptr;

// Whether an idle connection is still open and the instance has sent nothing
// on it: without a system call when no event has come since its last read.
bool stillSilent(EventLoop::Handle& handle) {
  if (handle.peerClosed()) return false;
  if (!handle.readable()) return true;
  char byte;
  // Peeking leaves the data in place. A result of 0 (closed by the instance), 1 (bytes nobody
  // asked for) or an error other than would-block rules the connection out.
  ssize_t peeked = recv(handle.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    handle.noteReadBlocked();
    return true;
  }
  return false;
}

}  // namespace

class InstancePool::Idle final : public Timer {
 public:
  Idle(InstancePool& pool, std::string address, EventLoop::Handle* handle)
      : pool(pool), address(std::move(address)), handle(handle) {}
  InstancePool& pool;
  const std::string address;
  EventLoop::Handle* const handle;

 protected:
  void fire() override { pool.dropIdle(this); }
};

std::size_t InstancePool::shareOf(std::size_t total, std::size_t loops, std::size_t index) {
  if (loops == 0) return total;
  // The first total % loops loops get one more: 10 over 4 loops gives 3, 3, 2, 2. With 3 over 4,
  // the last loop gets 0 and keeps nothing.
  return total / loops + (index < total % loops ? 1 : 0);
}

InstancePool::InstancePool(EventLoop& loop, std::size_t capacityPerAddress, InstanceConnectionCounters* counters)
    : loop(loop), capacity(capacityPerAddress), counterSet(counters) {}

InstancePool::~InstancePool() {
  // A pool that has since been set in this one's place stays registered.
  if (poolOnThisThread == this) poolOnThisThread = nullptr;
  for (auto& [address, idles] : byAddress) {
    for (Idle* idle : idles) {
      loop.close(idle->handle);
      delete idle;
    }
  }
}

InstancePool* InstancePool::onThisThread() { return poolOnThisThread; }

void InstancePool::setOnThisThread(InstancePool* pool) { poolOnThisThread = pool; }

EventLoop::Handle* InstancePool::take(const std::string& address) {
  auto entry = byAddress.find(address);
  if (entry == byAddress.end()) return nullptr;
  std::vector<Idle*>& idles = entry->second;
  // Starts with the latest one returned; those that fail the check are closed on the way, until
  // one passes or the list is empty.
  while (!idles.empty()) {
    Idle* idle = idles.back();
    idles.pop_back();
    EventLoop::Handle* handle = idle->handle;
    delete idle;
    if (stillSilent(*handle)) {
      note(&InstanceConnectionCounters::reused);
      return handle;
    }
    loop.close(handle);
    note(&InstanceConnectionCounters::dropped);
  }
  return nullptr;
}

void InstancePool::give(const std::string& address, EventLoop::Handle* handle) {
  if (capacity == 0) {
    loop.close(handle);
    return;
  }
  std::vector<Idle*>& idles = byAddress[address];
  if (idles.size() >= capacity) {
    loop.close(handle);
    note(&InstanceConnectionCounters::dropped);
    return;
  }
  auto* idle = new Idle(*this, address, handle);
  idle->arm(loop, Clock::now() + kIdleTimeout);
  idles.push_back(idle);
}

void InstancePool::dropIdle(Idle* idle) {
  std::vector<Idle*>& idles = byAddress[idle->address];
  idles.erase(std::find(idles.begin(), idles.end(), idle));
  loop.close(idle->handle);
  note(&InstanceConnectionCounters::dropped);
  // Deleted last, as its address and handle are read up to here.
  delete idle;
}

}  // namespace zerith
