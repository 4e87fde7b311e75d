// A model of two ways for a forwarding proxy to wait for its database
// instances, run side by side by bench/instance_wait.py. It is not the gateway:
// it forwards one fixed request shape only, "GET /<instance>/<rest> HTTP/1.1"
// without a body, from keep-alive clients on loopback, with a hand-written
// parser for just that. Each request goes to the instance named by its first
// path segment over a new TCP connection (HTTP/1.0, "Connection: close"); the
// answer, read to EOF, goes back with the instance's status line, its body and
// a Content-Length (the instance's other headers are dropped).
//
// Client connections wait in one epoll set (one-shot, so that each ready one
// goes to one thread) in both modes; the calling thread accepts.
//   --mode threads  as the gateway waits: serving loops on the gateway's own
//                   WorkerPool (a thread per processor, growing to 256, extra
//                   threads end after 5 s idle) take a connection with a whole
//                   request head and connect to, write to and read from the
//                   instance with blocking calls; the pool grows by the
//                   gateway's rule (proxy/loop_growth.h, 8 loops per worker
//                   at once, more while they can help).
//   --mode events   readiness-driven: one event loop thread per processor;
//                   instance sockets are non-blocking from the connect on and
//                   wait in the same epoll set as the client connections, so
//                   no thread ever blocks on an instance.
// Left out, since the benchmark needs none of it: deadlines for clients (and
// for instances in events mode), request bodies, keep-alive limits. SIGINT or
// SIGTERM ends the process at once.
//
//   instance_wait_model --mode threads|events --port PORT --instance NAME=ADDRESS:PORT...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/deployment_settings.h"
#include "proxy/instance_connection.h"
#include "proxy/loop_growth.h"
#include "proxy/request_head.h"
#include "proxy/worker_pool.h"

namespace {

using zerith::HeadScan;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::chrono::milliseconds kExtraLoopIdleTimeout{5000};
constexpr int kClientWriteTimeoutMs = 5000;

struct InstanceAddress {
  std::string host;
  int port = 0;
  sockaddr_in address{};
};
using Instances = std::map<std::string, InstanceAddress, std::less<>>;

// What to do with one request head: send `request` to `instance`, or answer
// `refusal` without forwarding.
struct Plan {
  const InstanceAddress* instance = nullptr;
  std::string request;
  std::string refusal;
};

std::string emptyAnswer(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\n\r\n";
}

Plan planRequest(std::string_view head, const Instances& instances) {
  Plan plan;
  std::string_view line = zerith::startLine(head);
  std::string_view target = zerith::requestTarget(line);
  if (line.substr(0, 4) != "GET " || target.size() < 2 || target[0] != '/') {
    plan.refusal = emptyAnswer("400 Bad Request");
    return plan;
  }
  std::size_t slash = target.find('/', 1);
  std::string_view name = target.substr(1, slash == std::string_view::npos ? slash : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  auto found = instances.find(name);
  if (found == instances.end()) {
    plan.refusal = emptyAnswer("404 Not Found");
    return plan;
  }
  plan.instance = &found->second;
  plan.request = "GET " + std::string(rest) + " HTTP/1.0\r\nHost: " + found->second.host +
                 "\r\nConnection: close\r\n\r\n";
  return plan;
}

// The client's answer made of the instance's whole reply.
std::string answerFrom(std::string_view reply) {
  HeadScan scan = zerith::scanHead(reply);
  std::string_view status = zerith::startLine(reply);
  std::size_t space = status.find(' ');
  if (scan.state != HeadScan::State::Complete || space == std::string_view::npos) {
    return emptyAnswer("502 Bad Gateway");
  }
  std::string_view body = reply.substr(scan.length);
  return "HTTP/1.1 " + std::string(status.substr(space + 1)) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

struct Connection;

// What an epoll event points at: one of a connection's two sockets.
struct Side {
  Connection* connection;
  bool instance;
};

// One client connection and, in events mode, its exchange with an instance.
// Only the thread that took the last event of one of its sockets touches it;
// at most one of the two sockets is armed at a time.
struct Connection {
  explicit Connection(int fd) : clientFd(fd) {}
  int clientFd;
  std::string fromClient;  // read, not yet served; starts with the next request head
  std::string toClient;    // events mode: the answer being written
  std::size_t toClientSent = 0;
  int instanceFd = -1;     // events mode: the exchange in progress
  bool connecting = false;
  std::string toInstance;
  std::size_t toInstanceSent = 0;
  std::string fromInstance;
  Side clientSide{this, false};
  Side instanceSide{this, true};
};

// The epoll set, the acceptor and the client reads that both modes share.
class ModelProxy {
 public:
  explicit ModelProxy(Instances instances) : instances(std::move(instances)), epollFd(epoll_create1(EPOLL_CLOEXEC)) {}
  virtual ~ModelProxy() = default;

  // Starts the serving threads, then accepts on the calling thread for good.
  void run(int listenFd) {
    startServing();
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* connection = new Connection(fd);
      arm(fd, connection->clientSide, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

 protected:
  virtual void startServing() = 0;

  void arm(int fd, Side& side, std::uint32_t events, int operation = EPOLL_CTL_MOD) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.ptr = &side;
    epoll_ctl(epollFd, operation, fd, &event);
  }

  // Reads what the client has sent so far. True when a whole request head is
  // there; otherwise the connection goes back to the set, or is closed.
  bool readHead(Connection* connection) {
    char buffer[4096];
    for (;;) {
      ssize_t got = recv(connection->clientFd, buffer, sizeof buffer, 0);
      if (got > 0) {
        connection->fromClient.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closeConnection(connection);
      return false;
    }
    HeadScan scan = zerith::scanHead(connection->fromClient);
    if (scan.state == HeadScan::State::Complete) return true;
    if (scan.state == HeadScan::State::Invalid || connection->fromClient.size() > kMaxHeadBytes) {
      closeConnection(connection);
    } else {
      arm(connection->clientFd, connection->clientSide, EPOLLIN);
    }
    return false;
  }

  // The plan for the head at the start of `fromClient`, which it takes off.
  Plan takeRequest(Connection& connection) {
    std::size_t length = zerith::scanHead(connection.fromClient).length;
    Plan plan = planRequest(std::string_view(connection.fromClient).substr(0, length), instances);
    connection.fromClient.erase(0, length);
    return plan;
  }

  static void closeConnection(Connection* connection) {
    close(connection->clientFd);
    if (connection->instanceFd >= 0) close(connection->instanceFd);
    delete connection;
  }

  const Instances instances;
  const int epollFd;
};

class ThreadsProxy final : public ModelProxy {
 public:
  using ModelProxy::ModelProxy;

 private:
  void startServing() override {
    unsigned processors = std::thread::hardware_concurrency();
    baseThreads = processors == 0 ? 4 : processors;
    maxThreads = std::max<std::size_t>(baseThreads, zerith::kDefaultMaxWorkerThreads);
    pool = std::make_unique<zerith::WorkerPool>(baseThreads, maxThreads, kExtraLoopIdleTimeout);
    zerith::LoopGrowth::Settings settings;
    settings.softLoops = zerith::LoopGrowth::kSoftLoopsPerWorker * baseThreads;
    settings.maxLoops = maxThreads;
    growth = std::make_unique<zerith::LoopGrowth>(
        settings, zerith::LoopGrowth::Probes{
                      [this](bool extra) { return pool->enqueue([this, extra] { serveLoop(extra); }); },
                      [this] {
                        pollfd watched{epollFd, POLLIN, 0};
                        return poll(&watched, 1, 0) > 0;
                      },
                      [this] { return processorLoad.processorIdle(); }});
    growth->startBaseLoops(baseThreads);
  }

  void serveLoop(bool extra) {
    for (;;) {
      Connection* connection = nextReady(extra ? kExtraLoopIdleTimeout.count() : -1);
      if (connection == nullptr) break;
      growth->requestTaken();
      bool keepOpen = serve(*connection);
      growth->requestFinished();
      if (keepOpen) {
        arm(connection->clientFd, connection->clientSide, EPOLLIN);
      } else {
        closeConnection(connection);
      }
    }
    growth->loopEnded();
  }

  // A connection with a whole request head, or null after `timeoutMs`
  // without one (negative: no limit).
  Connection* nextReady(int timeoutMs) {
    for (;;) {
      epoll_event event{};
      int ready = epoll_wait(epollFd, &event, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return nullptr;
      Connection* connection = static_cast<Side*>(event.data.ptr)->connection;
      if (readHead(connection)) return connection;
    }
  }

  // Serves every whole head that is there; whether the connection stays open.
  bool serve(Connection& connection) {
    for (;;) {
      Plan plan = takeRequest(connection);
      std::string answer = plan.instance == nullptr ? plan.refusal : forward(plan);
      if (!writeToClient(connection.clientFd, answer)) return false;
      HeadScan next = zerith::scanHead(connection.fromClient);
      if (next.state == HeadScan::State::Invalid) return false;
      if (next.state == HeadScan::State::Incomplete) return true;
    }
  }

  static std::string forward(const Plan& plan) {
    zerith::InstanceConnection instance(plan.instance->host, plan.instance->port, {}, nullptr);
    if (!instance.connected()) return emptyAnswer("502 Bad Gateway");
    std::size_t sent = 0;
    while (sent < plan.request.size()) {
      ssize_t wrote = send(instance.socket(), plan.request.data() + sent, plan.request.size() - sent, MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return emptyAnswer("502 Bad Gateway");
      sent += static_cast<std::size_t>(wrote);
    }
    std::string reply;
    char buffer[16384];
    for (;;) {
      ssize_t got = recv(instance.socket(), buffer, sizeof buffer, 0);
      if (got > 0) {
        reply.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        return answerFrom(reply);
      } else if (errno != EINTR) {
        return emptyAnswer("502 Bad Gateway");
      }
    }
  }

  // The client socket is non-blocking: waits for room when it is full.
  static bool writeToClient(int fd, std::string_view answer) {
    while (!answer.empty()) {
      ssize_t wrote = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (wrote > 0) {
        answer.remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, kClientWriteTimeoutMs) <= 0) return false;
      } else if (wrote < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  std::size_t baseThreads = 0;
  std::size_t maxThreads = 0;
  std::unique_ptr<zerith::WorkerPool> pool;
  const zerith::ProcessorLoad processorLoad;
  std::unique_ptr<zerith::LoopGrowth> growth;
};

class EventsProxy final : public ModelProxy {
 public:
  using ModelProxy::ModelProxy;

 private:
  void startServing() override {
    unsigned processors = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < (processors == 0 ? 4 : processors); ++i) {
      std::thread([this] { eventLoop(); }).detach();
    }
  }

  void eventLoop() {
    epoll_event events[16];
    for (;;) {
      int ready = epoll_wait(epollFd, events, 16, -1);
      for (int i = 0; i < ready; ++i) {
        Side* side = static_cast<Side*>(events[i].data.ptr);
        if (side->instance) {
          onInstanceReady(*side->connection);
        } else {
          onClientReady(side->connection);
        }
      }
    }
  }

  void onClientReady(Connection* connection) {
    if (!connection->toClient.empty()) {
      writeAnswer(connection);  // there is room for the rest of the answer
      return;
    }
    if (readHead(connection)) startForward(connection);
  }

  void startForward(Connection* connection) {
    Plan plan = takeRequest(*connection);
    if (plan.instance == nullptr) {
      answer(connection, std::move(plan.refusal));
      return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      answer(connection, emptyAnswer("502 Bad Gateway"));
      return;
    }
    connection->instanceFd = fd;
    connection->toInstance = std::move(plan.request);
    connection->toInstanceSent = 0;
    connection->fromInstance.clear();
    const sockaddr_in& address = plan.instance->address;
    int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (connected != 0 && errno != EINPROGRESS) {
      failInstance(connection);
      return;
    }
    connection->connecting = connected != 0;
    arm(fd, connection->instanceSide, EPOLLOUT, EPOLL_CTL_ADD);
  }

  // The next step of the exchange with the instance: connected, request
  // written, answer read.
  void onInstanceReady(Connection& connection) {
    const int fd = connection.instanceFd;
    if (connection.connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        failInstance(&connection);
        return;
      }
      connection.connecting = false;
    }
    std::string& request = connection.toInstance;
    while (connection.toInstanceSent < request.size()) {
      ssize_t wrote = send(fd, request.data() + connection.toInstanceSent, request.size() - connection.toInstanceSent,
                           MSG_NOSIGNAL);
      if (wrote > 0) {
        connection.toInstanceSent += static_cast<std::size_t>(wrote);
        if (connection.toInstanceSent == request.size()) {
          arm(fd, connection.instanceSide, EPOLLIN);  // the answer cannot be there yet
          return;
        }
      } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(fd, connection.instanceSide, EPOLLOUT);
        return;
      } else if (wrote < 0 && errno != EINTR) {
        failInstance(&connection);
        return;
      }
    }
    char buffer[16384];
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        connection.fromInstance.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        closeInstance(connection);
        answer(&connection, answerFrom(connection.fromInstance));
        return;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        arm(fd, connection.instanceSide, EPOLLIN);
        return;
      } else if (errno != EINTR) {
        failInstance(&connection);
        return;
      }
    }
  }

  static void closeInstance(Connection& connection) {
    close(connection.instanceFd);
    connection.instanceFd = -1;
  }

  void failInstance(Connection* connection) {
    closeInstance(*connection);
    answer(connection, emptyAnswer("502 Bad Gateway"));
  }

  void answer(Connection* connection, std::string text) {
    connection->toClient = std::move(text);
    connection->toClientSent = 0;
    writeAnswer(connection);
  }

  // Writes what the client socket takes; once the answer is out, serves the
  // next head if it is already there or waits for it.
  void writeAnswer(Connection* connection) {
    std::string& text = connection->toClient;
    while (connection->toClientSent < text.size()) {
      ssize_t wrote = send(connection->clientFd, text.data() + connection->toClientSent,
                           text.size() - connection->toClientSent, MSG_NOSIGNAL);
      if (wrote > 0) {
        connection->toClientSent += static_cast<std::size_t>(wrote);
      } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(connection->clientFd, connection->clientSide, EPOLLOUT);
        return;
      } else if (wrote < 0 && errno != EINTR) {
        closeConnection(connection);
        return;
      }
    }
    text.clear();
    HeadScan next = zerith::scanHead(connection->fromClient);
    if (next.state == HeadScan::State::Complete) {
      startForward(connection);
    } else if (next.state == HeadScan::State::Invalid) {
      closeConnection(connection);
    } else {
      arm(connection->clientFd, connection->clientSide, EPOLLIN);
    }
  }
};

// "NAME=ADDRESS:PORT" with a numeric IPv4 address.
bool parseInstance(std::string_view text, Instances& instances) {
  std::size_t equals = text.find('=');
  std::size_t colon = text.rfind(':');
  if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals) return false;
  InstanceAddress instance;
  instance.host = std::string(text.substr(equals + 1, colon - equals - 1));
  instance.port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  instance.address.sin_family = AF_INET;
  instance.address.sin_port = htons(static_cast<std::uint16_t>(instance.port));
  if (instance.port <= 0 || instance.port > 65535 ||
      inet_pton(AF_INET, instance.host.c_str(), &instance.address.sin_addr) != 1) {
    return false;
  }
  instances[std::string(text.substr(0, equals))] = instance;
  return true;
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  int port = 0;
  Instances instances;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--mode") {
      mode = argv[i + 1];
    } else if (option == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (option != "--instance" || !parseInstance(argv[i + 1], instances)) {
      port = 0;
      break;
    }
  }
  if ((mode != "threads" && mode != "events") || port <= 0 || instances.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s --mode threads|events --port PORT --instance NAME=ADDRESS:PORT...\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int listenFd = listenOn(port);
  if (listenFd < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("%s mode on 127.0.0.1:%d\n", mode.c_str(), port);
  std::fflush(stdout);
  if (mode == "threads") {
    ThreadsProxy(std::move(instances)).run(listenFd);
  } else {
    EventsProxy(std::move(instances)).run(listenFd);
  }
}
