/*
 * Opens the listening socket, limits how many connections the process takes, and accepts them on
 * each loop. ListenerGroup binds once and duplicates the descriptor; each Acceptor owns the one it
 * is given. On a ready event the Acceptor counts a connection into the shared budget, accepts,
 * requeues its registration and passes the socket to admit. When the budget or the system has no
 * room it pauses, and either its timer or connectionClosed() ends the pause.
 */
#include "proxy/net/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

namespace zerith {

namespace {

constexpr int kListenBacklog = 511;
// Descriptors kept free for instance connections and the process's own.
constexpr rlim_t kDescriptorReserve = 64;

int openSocket(const addrinfo& address) {
  int fd = socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, address.ai_addr, address.ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
    // close() may change errno, which the caller of bind() reads.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

ListenerGroup::~ListenerGroup() {
  for (int fd : sockets) {
    if (fd >= 0) ::close(fd);
  }
}

bool ListenerGroup::bind(const std::string& host, int port, std::size_t count) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host must be a numeric address: a name fails here, without a lookup, and is reported as
  // EINVAL.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  int fd = openSocket(*found);
  if (fd < 0) return false;
  sockets.push_back(fd);
  for (std::size_t i = 1; i < count; ++i) {
    // A duplicate refers to the same socket, so all loops draw on one accept queue. The loop
    // starts at 1 because the original serves index 0.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      int error = errno;
      for (int opened : sockets) ::close(opened);
      sockets.clear();
      errno = error;
      return false;
    }
    sockets.push_back(copy);
  }
  return true;
}

int ListenerGroup::take(std::size_t index) {
  int fd = sockets.at(index);
  // The caller owns the descriptor now; -1 keeps the destructor from closing it as well.
  sockets[index] = -1;
  return fd;
}

namespace {

std::uint64_t openDescriptors() {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count;
}

std::uint64_t connectionLimit(std::size_t descriptorsToCome) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const std::uint64_t held = openDescriptors() + descriptorsToCome;
  const std::uint64_t free = limit.rlim_cur > held ? limit.rlim_cur - held : 0;
  // With a limit of 1024 and 24 held, 1000 are free and 936 may be connections. At 128 free or
  // fewer, half go to connections, so a small limit is not eaten up by the reserve.
  return free > 2 * kDescriptorReserve ? free - kDescriptorReserve : free / 2;
}

}  // namespace

ConnectionBudget::ConnectionBudget(std::size_t descriptorsToCome)
    : maxConnections(connectionLimit(descriptorsToCome)) {}

bool ConnectionBudget::tryOpen() {
  // fetch_add returns the count before this one: with a limit of 10, the caller that sees 9 gets
  // in, and the one that sees 10 takes its count back.
  if (count.fetch_add(1, std::memory_order_relaxed) < maxConnections) return true;
  count.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void ConnectionBudget::closed() { count.fetch_sub(1, std::memory_order_relaxed); }

Acceptor::Acceptor(EventLoop& loop, int listenFd, ConnectionBudget& budget, std::function<void(int)> admit)
    : loop(loop), budget(budget), admit(std::move(admit)) {
  handle = loop.watch(listenFd, this, true);
  if (handle == nullptr) ::close(listenFd);
}

Acceptor::~Acceptor() { close(); }

void Acceptor::close() {
  Timer::cancel();
  if (handle != nullptr) loop.close(handle);
  handle = nullptr;
}

void Acceptor::onReady() {
  for (int accepted = 0; accepted < kAcceptBatch && handle != nullptr; ++accepted) {
    // Counted before accepting, so that a client over the limit stays in the kernel's queue
    // instead of being accepted and dropped.
    if (!budget.tryOpen()) {
      pause();
      return;
    }
    int fd = accept4(handle->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Done before admit, which could close this acceptor and leave the handle null.
      goToTheBackOfTheQueue();
      admit(fd);
      continue;
    }
    // No connection came of it, so the count taken above is returned.
    budget.closed();
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pause();
      return;
    }
    // A connection that failed before it was accepted (ECONNABORTED, EPROTO,
    // EPERM from a firewall, ...) is that client's loss alone.
  }
}

void Acceptor::pause() {
  if (paused || handle == nullptr) return;
  paused = true;
  loop.enable(handle, false);
  Timer::arm(loop, Clock::now() + kAcceptPause);
}

void Acceptor::goToTheBackOfTheQueue() {
  // A registration joins the socket's queue of waiters at its end.
  loop.enable(handle, false);
  loop.enable(handle, true);
}

void Acceptor::fire() {
  if (!paused || handle == nullptr) return;
  paused = false;
  loop.enable(handle, true);
}

void Acceptor::connectionClosed() {
  if (!paused) return;
  // Ends the pause early; the budget itself is not touched here, so closed() has to be called
  // separately.
  Timer::cancel();
  fire();
}

}  // namespace zerith
