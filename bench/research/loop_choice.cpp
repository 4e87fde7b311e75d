// The same small relay on four event loops: the gateway's own (EventLoop,
// fibers and channels), Boost.Asio (with callbacks, and with a stackful
// coroutine per message), libevent and libuv. Each runs one loop per
// thread, each loop with a listener on a port of its own, and the load client
// spreads its connections over the ports in turn, so that every loop gets the
// same share (a SO_REUSEPORT group splits a few dozen connections unevenly,
// and differently in each run). For every message of --size
// bytes from a client the relay forwards it over the connection it keeps to an
// upstream echo server (one epoll thread per loop) and relays the echo back. A
// load client on threads of its own keeps C connections, each with one message
// in flight. The ways take turns within each round; the figures printed last
// are the medians of the rounds: messages per second, the 99th percentile of
// the round trip, and the CPU time of the relay's threads per message (their
// thread CPU clocks, read at the start and the end of the measured window).
//
//   loop_choice_bench [--loops N] [--connections 32,256] [--seconds D]
//                     [--rounds R] [--size BYTES] [--ways fibers,asio,asio-spawn,libevent,libuv]
//
// Each way's relay stands between its "way:" markers, so that its lines can be
// counted; what every way shares (sockets, echo, load, measurement) is outside.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/pooled_fixedsize_stack.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/net/channel.h"
#include "proxy/net/event_loop.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::size_t messageSize = 200;
// Relay connections (client and upstream pairs) not yet closed, of every way.
std::atomic<int> openRelayConnections{0};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "loop_choice_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A non-blocking listening socket on 127.0.0.1 and a port of the kernel's
// choice, written to `port`.
int listenOnLoopback(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(fd, 1024) != 0) fail("listen");
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port, made blocking (loopback answers at once) and
// then switched to non-blocking; -1 on failure. Every way connects upstream so.
int connectToLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  setNoDelay(fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// What a relay loop thread and the measuring thread share. The loop thread
// fills it in before it sets `ready`; `stop` may then be called from any thread.
struct LoopSlot {
  int listenFd = -1;  // taken over by the loop
  std::uint16_t upstreamPort = 0;
  clockid_t cpuClock{};
  std::function<void()> stop;
  std::atomic<bool> ready{false};

  void announce(std::function<void()> stopper) {
    pthread_getcpuclockid(pthread_self(), &cpuClock);
    stop = std::move(stopper);
    ready = true;
  }
};

// ---- way: fibers ----
// A fiber per message, as the gateway runs a fiber per request: sequential
// code that suspends in each read and write until its socket is ready.
class FiberConnection final : public zerith::EventLoop::Listener {
 public:
  FiberConnection(zerith::EventLoop& loop, int clientFd, int upstreamFd) : loop(loop) {
    client = loop.watch(clientFd, this);
    upstream = loop.watch(upstreamFd, nullptr);
  }
  void onReady() override {
    if (!serving) serve();
  }

 private:
  void serve() {
    serving = true;
    bool spawned = loop.spawn([this] { keep = relayOneMessage(); },
                              [this] {
                                serving = false;
                                if (!keep) return end();
                                if (!fromClient.empty() || client->readable()) serve();
                              });
    if (!spawned) end();
  }
  bool relayOneMessage() {
    const auto deadline = zerith::Clock::now() + std::chrono::seconds(5);
    zerith::Channel clientChannel(loop, *client, nullptr), upstreamChannel(loop, *upstream, nullptr);
    std::string message;
    if (!readMessage(clientChannel, fromClient, message, deadline)) return false;
    if (upstreamChannel.write(message.data(), message.size(), deadline) < 0) return false;
    if (!readMessage(upstreamChannel, fromUpstream, message, deadline)) return false;
    return clientChannel.write(message.data(), message.size(), deadline) >= 0;
  }
  // The first whole message of what `channel` sent; `buffered` keeps the rest.
  static bool readMessage(zerith::Channel& channel, std::string& buffered, std::string& message,
                          zerith::Clock::time_point deadline) {
    char bytes[4096];
    while (buffered.size() < messageSize) {
      ssize_t received = channel.read(bytes, sizeof bytes, deadline);
      if (received <= 0) return false;
      buffered.append(bytes, static_cast<std::size_t>(received));
    }
    message.assign(buffered, 0, messageSize);
    buffered.erase(0, messageSize);
    return true;
  }
  void end() {
    loop.close(client);
    loop.close(upstream);
    --openRelayConnections;
    delete this;
  }

  zerith::EventLoop& loop;
  zerith::EventLoop::Handle* client;
  zerith::EventLoop::Handle* upstream;
  std::string fromClient, fromUpstream;
  bool serving = false, keep = false;
};

class FiberAcceptor final : public zerith::EventLoop::Listener {
 public:
  FiberAcceptor(zerith::EventLoop& loop, int fd, std::uint16_t upstreamPort)
      : loop(loop), upstreamPort(upstreamPort), handle(loop.watch(fd, this)) {}
  ~FiberAcceptor() { loop.close(handle); }
  void onReady() override {
    for (int fd; (fd = accept4(handle->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      setNoDelay(fd);
      int upstreamFd = connectToLoopback(upstreamPort);
      if (upstreamFd < 0) {
        close(fd);
        continue;
      }
      ++openRelayConnections;
      new FiberConnection(loop, fd, upstreamFd);
    }
    handle->noteReadBlocked();
  }

 private:
  zerith::EventLoop& loop;
  std::uint16_t upstreamPort;
  zerith::EventLoop::Handle* handle;
};

void runFibersLoop(LoopSlot& slot) {
  zerith::EventLoop loop;
  FiberAcceptor acceptor(loop, slot.listenFd, slot.upstreamPort);
  slot.announce([&loop] { loop.quit(); });
  loop.run();
}
// ---- end of way: fibers ----

// ---- way: asio ----
// Callbacks: each step's completion handler starts the next.
namespace asio = boost::asio;
using asio::ip::tcp;

class AsioConnection : public std::enable_shared_from_this<AsioConnection> {
 public:
  AsioConnection(tcp::socket client, tcp::socket upstream)
      : client(std::move(client)), upstream(std::move(upstream)), message(messageSize, '\0') {
    ++openRelayConnections;
  }
  ~AsioConnection() { --openRelayConnections; }
  void readRequest() {
    asio::async_read(client, asio::buffer(message), [self = shared_from_this()](auto error, std::size_t) {
      if (!error) self->forwardRequest();
    });
  }

 private:
  void forwardRequest() {
    asio::async_write(upstream, asio::buffer(message), [self = shared_from_this()](auto error, std::size_t) {
      if (!error) self->readAnswer();
    });
  }
  void readAnswer() {
    asio::async_read(upstream, asio::buffer(message), [self = shared_from_this()](auto error, std::size_t) {
      if (!error) self->relayAnswer();
    });
  }
  void relayAnswer() {
    asio::async_write(client, asio::buffer(message), [self = shared_from_this()](auto error, std::size_t) {
      if (!error) self->readRequest();
    });
  }

  tcp::socket client, upstream;
  std::string message;
};

// Hands each new connection, with its own upstream connection, to `start`.
template <typename Start>
void acceptAsio(tcp::acceptor& acceptor, std::uint16_t upstreamPort, Start start) {
  acceptor.async_accept([&acceptor, upstreamPort, start](auto error, tcp::socket client) {
    if (error) return;
    int upstreamFd = connectToLoopback(upstreamPort);
    if (upstreamFd >= 0) {
      client.set_option(tcp::no_delay(true));
      start(std::move(client), tcp::socket(acceptor.get_executor(), tcp::v4(), upstreamFd));
    }
    acceptAsio(acceptor, upstreamPort, start);
  });
}

void runAsioLoop(LoopSlot& slot) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::v4(), slot.listenFd);
  acceptAsio(acceptor, slot.upstreamPort, [](tcp::socket client, tcp::socket upstream) {
    std::make_shared<AsioConnection>(std::move(client), std::move(upstream))->readRequest();
  });
  slot.announce([&io] { io.stop(); });
  io.run();
}
// ---- end of way: asio ----

// ---- way: asio-spawn ----
// Asio with a stackful coroutine per message (asio::spawn, on Boost.Context as
// the gateway's fibers are), started once the client's socket is readable:
// sequential code, as in the fibers way. Stacks come from a pool per loop.
class SpawnConnection : public std::enable_shared_from_this<SpawnConnection> {
 public:
  SpawnConnection(tcp::socket client, tcp::socket upstream, boost::context::pooled_fixedsize_stack stacks)
      : client(std::move(client)), upstream(std::move(upstream)), stacks(stacks), message(messageSize, '\0') {
    ++openRelayConnections;
  }
  ~SpawnConnection() { --openRelayConnections; }
  void awaitRequest() {
    client.async_wait(tcp::socket::wait_read, [self = shared_from_this()](auto error) {
      if (!error) self->relayOneMessage();
    });
  }

 private:
  void relayOneMessage() {
    auto body = [self = shared_from_this()](asio::yield_context yield) {
      boost::system::error_code error;
      asio::async_read(self->client, asio::buffer(self->message), yield[error]);
      if (!error) asio::async_write(self->upstream, asio::buffer(self->message), yield[error]);
      if (!error) asio::async_read(self->upstream, asio::buffer(self->message), yield[error]);
      if (!error) asio::async_write(self->client, asio::buffer(self->message), yield[error]);
      if (!error) self->awaitRequest();
    };
    asio::spawn(client.get_executor(), std::allocator_arg, stacks, std::move(body), asio::detached);
  }

  tcp::socket client, upstream;
  boost::context::pooled_fixedsize_stack stacks;
  std::string message;
};

void runAsioSpawnLoop(LoopSlot& slot) {
  asio::io_context io(1);
  boost::context::pooled_fixedsize_stack stacks;
  tcp::acceptor acceptor(io, tcp::v4(), slot.listenFd);
  acceptAsio(acceptor, slot.upstreamPort, [stacks](tcp::socket client, tcp::socket upstream) {
    std::make_shared<SpawnConnection>(std::move(client), std::move(upstream), stacks)->awaitRequest();
  });
  slot.announce([&io] { io.stop(); });
  io.run();
}
// ---- end of way: asio-spawn ----

// ---- way: libevent ----
// Bufferevents: a read callback runs once a whole message is buffered (the
// low watermark) and moves it to the other side's output buffer.
struct EventConnection {
  bufferevent* client;
  bufferevent* upstream;
};

void relayEventMessages(bufferevent* from, void* context) {
  auto* connection = static_cast<EventConnection*>(context);
  bufferevent* to = from == connection->client ? connection->upstream : connection->client;
  evbuffer* input = bufferevent_get_input(from);
  while (evbuffer_get_length(input) >= messageSize) evbuffer_remove_buffer(input, bufferevent_get_output(to), messageSize);
}

void endEventConnection(bufferevent*, short events, void* context) {
  if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
  auto* connection = static_cast<EventConnection*>(context);
  bufferevent_free(connection->client);
  bufferevent_free(connection->upstream);
  delete connection;
  --openRelayConnections;
}

void acceptEvent(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void* context) {
  int upstreamFd = connectToLoopback(*static_cast<std::uint16_t*>(context));
  if (upstreamFd < 0) return void(close(fd));
  setNoDelay(fd);
  event_base* base = evconnlistener_get_base(listener);
  auto* connection = new EventConnection{bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE),
                                         bufferevent_socket_new(base, upstreamFd, BEV_OPT_CLOSE_ON_FREE)};
  for (bufferevent* side : {connection->client, connection->upstream}) {
    bufferevent_setcb(side, relayEventMessages, nullptr, endEventConnection, connection);
    bufferevent_setwatermark(side, EV_READ, messageSize, 0);
    bufferevent_enable(side, EV_READ | EV_WRITE);
  }
  ++openRelayConnections;
}

void runLibeventLoop(LoopSlot& slot) {
  event_base* base = event_base_new();
  evconnlistener* listener = evconnlistener_new(base, acceptEvent, &slot.upstreamPort, LEV_OPT_CLOSE_ON_FREE, -1, slot.listenFd);
  // event_base_loopbreak is safe from other threads only with libevent's
  // locking switched on; a descriptor wakes the loop instead.
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  event* stopEvent = event_new(base, stopFd, EV_READ, [](evutil_socket_t, short, void* base) {
    event_base_loopbreak(static_cast<event_base*>(base)); }, base);
  event_add(stopEvent, nullptr);
  slot.announce([stopFd] { eventfd_write(stopFd, 1); });
  event_base_dispatch(base);
  event_free(stopEvent);
  close(stopFd);
  evconnlistener_free(listener);
  event_base_free(base);
}
// ---- end of way: libevent ----

// ---- way: libuv ----
// Streams: reads land in the connection's buffer of that side, and each whole
// message goes out in a write request of its own.
struct UvConnection {
  uv_tcp_t client, upstream;
  std::string fromClient, fromUpstream;
  int handlesOpen = 2;
};

struct UvWrite {
  uv_write_t request;
  std::string message;
};

void endUvConnection(UvConnection* connection) {
  for (uv_tcp_t* side : {&connection->client, &connection->upstream}) {
    if (uv_is_closing(reinterpret_cast<uv_handle_t*>(side))) continue;
    uv_close(reinterpret_cast<uv_handle_t*>(side), [](uv_handle_t* handle) {
      auto* connection = static_cast<UvConnection*>(handle->data);
      if (--connection->handlesOpen == 0) {
        delete connection;
        --openRelayConnections;
      }
    });
  }
}

void relayUvMessages(uv_stream_t* from, ssize_t received, const uv_buf_t* buffer) {
  auto* connection = static_cast<UvConnection*>(from->data);
  const bool fromClient = from == reinterpret_cast<uv_stream_t*>(&connection->client);
  if (received < 0) return endUvConnection(connection);
  std::string& buffered = fromClient ? connection->fromClient : connection->fromUpstream;
  buffered.append(buffer->base, static_cast<std::size_t>(received));
  uv_stream_t* to = reinterpret_cast<uv_stream_t*>(fromClient ? &connection->upstream : &connection->client);
  while (buffered.size() >= messageSize) {
    auto* write = new UvWrite{{}, buffered.substr(0, messageSize)};
    buffered.erase(0, messageSize);
    uv_buf_t out = uv_buf_init(write->message.data(), static_cast<unsigned>(write->message.size()));
    if (uv_write(&write->request, to, &out, 1, [](uv_write_t* request, int) { delete reinterpret_cast<UvWrite*>(request); }) != 0) {
      delete write;
      return endUvConnection(connection);
    }
  }
}

// One read buffer per loop: libuv hands it back to relayUvMessages at once.
void allocateUvBuffer(uv_handle_t*, std::size_t, uv_buf_t* buffer) {
  thread_local char bytes[4096];
  *buffer = uv_buf_init(bytes, sizeof bytes);
}

void acceptUv(uv_stream_t* listener, int status) {
  if (status != 0) return;
  auto* connection = new UvConnection;
  uv_tcp_init(listener->loop, &connection->client);
  connection->client.data = connection;
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&connection->client)) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&connection->client), [](uv_handle_t* handle) {
      delete static_cast<UvConnection*>(handle->data); });
    return;
  }
  ++openRelayConnections;
  uv_tcp_nodelay(&connection->client, 1);
  uv_tcp_init(listener->loop, &connection->upstream);
  connection->upstream.data = connection;
  int upstreamFd = connectToLoopback(*static_cast<std::uint16_t*>(listener->data));
  if (upstreamFd < 0 || uv_tcp_open(&connection->upstream, upstreamFd) != 0) {
    if (upstreamFd >= 0) close(upstreamFd);
    return endUvConnection(connection);
  }
  for (uv_tcp_t* side : {&connection->client, &connection->upstream}) {
    uv_read_start(reinterpret_cast<uv_stream_t*>(side), allocateUvBuffer, relayUvMessages);
  }
}

void runLibuvLoop(LoopSlot& slot) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_tcp_t listener;
  uv_tcp_init(&loop, &listener);
  listener.data = &slot.upstreamPort;
  uv_tcp_open(&listener, slot.listenFd);
  uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 1024, acceptUv);
  uv_async_t stopper;
  uv_async_init(&loop, &stopper, [](uv_async_t* async) { uv_stop(async->loop); });
  slot.announce([&stopper] { uv_async_send(&stopper); });
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_walk(&loop, [](uv_handle_t* handle, void*) { if (!uv_is_closing(handle)) uv_close(handle, nullptr); }, nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
// ---- end of way: libuv ----

const std::map<std::string, void (*)(LoopSlot&)> kWays = {
    {"fibers", runFibersLoop}, {"asio", runAsioLoop}, {"asio-spawn", runAsioSpawnLoop},
    {"libevent", runLibeventLoop}, {"libuv", runLibuvLoop}};

// Writes all of `size` bytes to a non-blocking socket, waiting at most a second
// for room each time; false on failure.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd room{fd, POLLOUT, 0};
      if (poll(&room, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The upstream: an echo server on one epoll thread, until `stopping`.
class EchoServer {
 public:
  EchoServer() : listenFd(listenOnLoopback(port)), thread([this] { run(); }) {}
  ~EchoServer() {
    stopping = true;
    thread.join();
    close(listenFd);
  }
  std::uint16_t port = 0;

 private:
  void run() {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    epoll_event events[256];
    char bytes[16384];
    while (!stopping) {
      int ready = epoll_wait(epollFd, events, 256, 100);
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == listenFd) {
          for (int client; (client = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            setNoDelay(client);
            event.data.fd = client;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, client, &event);
          }
          continue;
        }
        ssize_t received = recv(fd, bytes, sizeof bytes, 0);
        if (received < 0 && errno == EAGAIN) continue;
        if (received <= 0 || !sendAll(fd, bytes, static_cast<std::size_t>(received))) close(fd);
      }
    }
    close(epollFd);
  }

  int listenFd;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// What one thread of the load client saw in the measured window.
struct LoadShare {
  std::uint64_t messages = 0;
  std::uint64_t failures = 0;  // connections that failed or closed early
  std::vector<std::uint32_t> roundTrips;  // nanoseconds
};

// Keeps `connections` connections to the relay's ports (in turn), each with one
// message in flight, until `end`; counts what completes from `begin` on.
void runLoadShare(const std::vector<std::uint16_t>& ports, int first, int connections, SteadyClock::time_point begin,
                  SteadyClock::time_point end, LoadShare& share) {
  struct Client {
    int fd;
    std::size_t received = 0;
    SteadyClock::time_point sentAt;
  };
  std::vector<Client> clients;
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  const std::string message(messageSize, 'm');
  for (int i = 0; i < connections; ++i) {
    int fd = connectToLoopback(ports[static_cast<std::size_t>(first + i) % ports.size()]);
    if (fd < 0) fail("connect to the relay");
    clients.push_back({fd, 0, {}});
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, clients[i].fd, &event);
    clients[i].sentAt = SteadyClock::now();
    if (!sendAll(clients[i].fd, message.data(), message.size())) ++share.failures;
  }
  epoll_event events[256];
  char bytes[16384];
  share.roundTrips.reserve(1 << 20);
  for (SteadyClock::time_point now = SteadyClock::now(); now < end; now = SteadyClock::now()) {
    int ready = epoll_wait(epollFd, events, 256, 100);
    for (int i = 0; i < ready; ++i) {
      Client& client = clients[events[i].data.u64];
      ssize_t received = recv(client.fd, bytes, sizeof bytes, 0);
      if (received <= 0) {
        if (received < 0 && errno == EAGAIN) continue;
        ++share.failures;
        epoll_ctl(epollFd, EPOLL_CTL_DEL, client.fd, nullptr);
        continue;
      }
      client.received += static_cast<std::size_t>(received);
      if (client.received < messageSize) continue;
      client.received -= messageSize;
      SteadyClock::time_point answered = SteadyClock::now();
      if (answered >= begin && answered < end) {
        ++share.messages;
        share.roundTrips.push_back(static_cast<std::uint32_t>(
            std::min<std::int64_t>((answered - client.sentAt).count(), UINT32_MAX)));
      }
      client.sentAt = answered;
      if (!sendAll(client.fd, message.data(), message.size())) ++share.failures;
    }
  }
  for (Client& client : clients) close(client.fd);
  close(epollFd);
}

struct Figures {
  double messagesPerSecond = 0;
  double p99Microseconds = 0;
  double cpuMicrosecondsPerMessage = 0;
  double relayBusy = 0;  // the relay threads' CPU time over the window's, per thread
  std::uint64_t failures = 0;
};

double cpuSeconds(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Some waits below poll for a condition: at most this long, this often.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
  for (auto deadline = SteadyClock::now() + limit; SteadyClock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

Figures measure(const std::string& way, int loops, int connections, int loadThreads, double seconds,
                const std::vector<std::unique_ptr<EchoServer>>& upstreams) {
  std::vector<LoopSlot> slots(static_cast<std::size_t>(loops));
  std::vector<std::uint16_t> ports;
  std::vector<std::thread> loopThreads;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::uint16_t port = 0;
    slots[i].listenFd = listenOnLoopback(port);
    slots[i].upstreamPort = upstreams[i]->port;
    ports.push_back(port);
    loopThreads.emplace_back(kWays.at(way), std::ref(slots[i]));
  }
  for (LoopSlot& slot : slots) {
    if (!waitUntil([&slot] { return slot.ready.load(); }, std::chrono::seconds(5))) fail("a loop did not start");
  }
  const auto begin = SteadyClock::now() + std::chrono::milliseconds(500);  // after a warm-up
  const auto end = begin + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  std::vector<LoadShare> shares(static_cast<std::size_t>(loadThreads));
  std::vector<std::thread> load;
  for (int t = 0, first = 0; t < loadThreads; ++t) {
    int count = connections / loadThreads + (t < connections % loadThreads ? 1 : 0);
    load.emplace_back(runLoadShare, std::cref(ports), first, count, begin, end, std::ref(shares[static_cast<std::size_t>(t)]));
    first += count;
  }
  double cpuAtBegin = 0, cpuAtEnd = 0;
  std::this_thread::sleep_until(begin);
  for (LoopSlot& slot : slots) cpuAtBegin += cpuSeconds(slot.cpuClock);
  std::this_thread::sleep_until(end);
  for (LoopSlot& slot : slots) cpuAtEnd += cpuSeconds(slot.cpuClock);
  for (std::thread& thread : load) thread.join();
  // The load client has closed its connections; the relay closes its own
  // before its loops stop.
  if (!waitUntil([] { return openRelayConnections.load() == 0; }, std::chrono::seconds(3))) {
    std::fprintf(stderr, "loop_choice_bench: %s left %d relay connections open\n", way.c_str(), openRelayConnections.load());
    openRelayConnections = 0;
  }
  for (LoopSlot& slot : slots) slot.stop();
  for (std::thread& thread : loopThreads) thread.join();

  Figures figures;
  std::vector<std::uint32_t> roundTrips;
  std::uint64_t messages = 0;
  for (LoadShare& share : shares) {
    messages += share.messages;
    figures.failures += share.failures;
    roundTrips.insert(roundTrips.end(), share.roundTrips.begin(), share.roundTrips.end());
  }
  figures.messagesPerSecond = static_cast<double>(messages) / seconds;
  if (!roundTrips.empty()) {
    auto p99 = roundTrips.begin() + static_cast<std::ptrdiff_t>(roundTrips.size() * 99 / 100);
    std::nth_element(roundTrips.begin(), p99, roundTrips.end());
    figures.p99Microseconds = *p99 / 1000.0;
  }
  if (messages > 0) figures.cpuMicrosecondsPerMessage = (cpuAtEnd - cpuAtBegin) * 1e6 / static_cast<double>(messages);
  figures.relayBusy = (cpuAtEnd - cpuAtBegin) / seconds / loops;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: loop_choice_bench [--loops N] [--connections 32,256] [--seconds D] [--rounds R] "
               "[--size BYTES] [--ways fibers,asio,asio-spawn,libevent,libuv]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int loops = 2, rounds = 3;
  double seconds = 2.5;
  std::vector<int> connectionCounts = {32, 256};
  std::vector<std::string> ways = {"fibers", "asio", "asio-spawn", "libevent", "libuv"};
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (option == "--loops") {
      loops = std::atoi(value.c_str());
    } else if (option == "--rounds") {
      rounds = std::atoi(value.c_str());
    } else if (option == "--seconds") {
      seconds = std::atof(value.c_str());
    } else if (option == "--size") {
      messageSize = static_cast<std::size_t>(std::atol(value.c_str()));
    } else if (option == "--connections") {
      connectionCounts.clear();
      for (const std::string& count : splitList(value)) connectionCounts.push_back(std::atoi(count.c_str()));
    } else if (option == "--ways") {
      ways = splitList(value);
    } else {
      usage();
    }
  }
  for (const std::string& way : ways) {
    if (kWays.count(way) == 0) usage();
  }
  if (loops < 1 || rounds < 1 || seconds <= 0 || messageSize < 1 || connectionCounts.empty() || ways.empty()) usage();
  for (int count : connectionCounts) {
    if (count < 1) usage();
  }
  const int loadThreads = loops;

  cpu_set_t affinity;
  sched_getaffinity(0, sizeof affinity, &affinity);
  std::printf("%d relay loops, %d load threads, %d upstream echo threads, on %d processors; messages of %zu bytes; "
              "%d rounds of %.1f s per way and connection count\n",
              loops, loadThreads, loops, CPU_COUNT(&affinity), messageSize, rounds, seconds);
  std::vector<std::unique_ptr<EchoServer>> upstreams;
  for (int i = 0; i < loops; ++i) upstreams.push_back(std::make_unique<EchoServer>());

  std::map<std::pair<std::string, int>, std::vector<Figures>> results;
  for (int round = 0; round < rounds; ++round) {
    // Each round begins with another way, so that none always runs first.
    for (std::size_t w = 0; w < ways.size(); ++w) {
      const std::string& way = ways[(w + static_cast<std::size_t>(round)) % ways.size()];
      for (int connections : connectionCounts) {
        Figures figures = measure(way, loops, connections, loadThreads, seconds, upstreams);
        std::printf("round %d %-10s %4d connections: %9.0f messages/s, p99 %7.1f us, %5.2f us CPU/message, "
                    "relay busy %3.0f%%, %llu failures\n",
                    round + 1, way.c_str(), connections, figures.messagesPerSecond, figures.p99Microseconds,
                    figures.cpuMicrosecondsPerMessage, figures.relayBusy * 100,
                    static_cast<unsigned long long>(figures.failures));
        std::fflush(stdout);
        results[{way, connections}].push_back(figures);
      }
    }
  }

  std::printf("\nMedians of %d rounds\n\n", rounds);
  std::printf("| way | connections | messages/s | p99 round trip (µs) | relay CPU per message (µs) | relay busy |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (int connections : connectionCounts) {
    for (const std::string& way : ways) {
      const std::vector<Figures>& runs = results[{way, connections}];
      auto medianOf = [&runs](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& figures : runs) values.push_back(figures.*field);
        return median(values);
      };
      std::printf("| %s | %d | %.0f | %.0f | %.2f | %.0f%% |\n", way.c_str(), connections,
                  medianOf(&Figures::messagesPerSecond), medianOf(&Figures::p99Microseconds),
                  medianOf(&Figures::cpuMicrosecondsPerMessage), medianOf(&Figures::relayBusy) * 100);
    }
  }
  return 0;
}
