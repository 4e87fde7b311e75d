#include "gateway/admin_server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backends/load_balancer.h"
#include "common/http_library.h"
#include "common/metrics.h"
#include "proxy/http/request_head.h"

namespace zerith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTextType[] = "text/plain";
constexpr char kMetricsType[] = "text/plain; version=0.0.4";
constexpr int kListenBacklog = 128;

std::vector<BackendHealth> backendHealth(const LoadBalancer& pool) {
  std::vector<BackendHealth> health;
  for (const Backend& backend : pool.getBackends()) {
    ListenAddress address{backend.host, backend.port};
    health.push_back(BackendHealth{toText(address), backend.healthy});
  }
  return health;
}

// The reason the gateway is not ready, or nothing when it is.
const char* notReadyReason(const AdminServer::Sources& sources) {
  if (sources.draining->load(std::memory_order_acquire)) return "draining\n";
  if (sources.waitsForLoads &&
      !(sources.metrics->hasLoaded(LoadTable::Tokens) && sources.metrics->hasLoaded(LoadTable::Routes))) {
    return "waiting for the first token and route loads\n";
  }
  return nullptr;
}

// A request that has arrived whole, for the library to read, and the answer
// it writes, for the listener's thread to send when the socket takes it.
class BufferedExchange final : public httplib::Stream {
 public:
  BufferedExchange(std::string_view request, socket_t sock) : request(request), sock(sock) {}

  bool is_readable() const override { return offset < request.size(); }
  bool wait_readable() const override { return true; }  // at the end, reads give 0
  bool wait_writable() const override { return true; }
  ssize_t read(char* data, size_t size) override {
    std::size_t count = std::min(size, request.size() - offset);
    std::memcpy(data, request.data() + offset, count);
    offset += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* data, size_t size) override {
    answer.append(data, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    http_library::getRemoteAddress(sock, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    http_library::getLocalAddress(sock, ip, port);
  }
  socket_t socket() const override { return sock; }
  time_t duration() const override { return 0; }

  std::string answer;

 private:
  const std::string_view request;
  std::size_t offset = 0;
  const socket_t sock;
};

void closeConnection(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// A listening socket on `address`, non-blocking, or -1. SO_REUSEADDR only:
// with SO_REUSEPORT a second process could bind the same address and take a
// share of the scrapes.
int openListener(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  int off = 0;
  bool ready = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               (found->ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
               bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, kListenBacklog) == 0;
  if (!ready) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The routes and replies, written by the library's server from a request
// that has arrived whole; it never touches a socket itself.
class AdminServer::Answers final : public httplib::Server {
 public:
  explicit Answers(const Sources& sources) {
    Get("/livez",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("ok\n", kTextType); });
    Get("/readyz", [sources](const httplib::Request&, httplib::Response& response) {
      const char* reason = notReadyReason(sources);
      response.status = reason == nullptr ? 200 : 503;
      response.set_content(reason == nullptr ? "ready\n" : reason, kTextType);
    });
    Get("/metrics", [sources](const httplib::Request&, httplib::Response& response) {
      response.set_content(sources.metrics->render(backendHealth(*sources.pool)), kMetricsType);
    });
    set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (response.status == 404) response.set_content("not found\n", kTextType);
    });
  }

  // The answer to the request in `request` (its head and what came after),
  // which says that the connection ends; empty when the library gives none.
  std::string answer(std::string_view request, socket_t sock) {
    BufferedExchange exchange(request, sock);
    std::string remoteAddress, localAddress;
    int remotePort = 0, localPort = 0;
    http_library::getRemoteAddress(sock, remoteAddress, remotePort);
    http_library::getLocalAddress(sock, localAddress, localPort);
    bool connectionClosed = false;
    process_request(exchange, remoteAddress, remotePort, localAddress, localPort, true, connectionClosed, nullptr,
                    nullptr);
    return std::move(exchange.answer);
  }
};

struct AdminServer::Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string received;
  std::string answer;  // once the head is in
  std::size_t written = 0;
  bool answering = false;
};

AdminServer::AdminServer(const Sources& sourcesIn) : sources(sourcesIn) {}

AdminServer::~AdminServer() { stop(); }

bool AdminServer::start(const ListenAddress& address) {
  listener = openListener(address);
  if (listener < 0) return false;
  wakeUp = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeUp < 0) {
    close(listener);
    listener = -1;
    return false;
  }
  answers = std::make_unique<Answers>(sources);
  thread = std::thread([this] { run(); });
  return true;
}

void AdminServer::stop() {
  if (listener < 0) return;
  std::uint64_t one = 1;
  if (write(wakeUp, &one, sizeof one) < 0) {
    // An eventfd that cannot be written has reached its maximum: it is
    // readable already.
  }
  if (thread.joinable()) thread.join();
  close(listener);
  close(wakeUp);
  listener = wakeUp = -1;
  answers.reset();
}

namespace {

// Sends what the socket takes of the answer; false once it is all sent or the
// connection has failed: the connection ends either way.
bool sendSome(int fd, const std::string& answer, std::size_t& written) {
  while (written < answer.size()) {
    ssize_t sent = send(fd, answer.data() + written, answer.size() - written, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent <= 0) return false;
    written += static_cast<std::size_t>(sent);
  }
  return false;
}

}  // namespace

void AdminServer::run() {
  std::vector<Connection> connections;
  std::vector<pollfd> watched;
  // Reads what has arrived; false when the connection ends.
  auto readSome = [this](Connection& connection) {
    char buffer[4096];
    for (;;) {
      ssize_t received = recv(connection.fd, buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (received <= 0) return false;
      connection.received.append(buffer, static_cast<std::size_t>(received));
      if (connection.received.size() > kMaxHeadBytes) break;
    }
    HeadScan scan = scanHead(connection.received);
    if (scan.state == HeadScan::State::Incomplete) return connection.received.size() <= kMaxHeadBytes;
    connection.answer = answers->answer(connection.received, connection.fd);
    connection.answering = true;
    connection.deadline = Clock::now() + kAnswerDeadline;
    return sendSome(connection.fd, connection.answer, connection.written);
  };

  for (;;) {
    watched.clear();
    watched.push_back({wakeUp, POLLIN, 0});
    watched.push_back({listener, static_cast<short>(connections.size() < kMaxConnections ? POLLIN : 0), 0});
    Clock::time_point nextDeadline = Clock::time_point::max();
    for (const Connection& connection : connections) {
      watched.push_back({connection.fd, static_cast<short>(connection.answering ? POLLOUT : POLLIN), 0});
      nextDeadline = std::min(nextDeadline, connection.deadline);
    }
    int timeoutMs = -1;
    if (nextDeadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (poll(watched.data(), watched.size(), timeoutMs) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) break;

    const Clock::time_point now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t at = 0; at < connections.size(); ++at) {
      Connection& connection = connections[at];
      bool open = true;
      if (watched[at + 2].revents != 0) {
        open = connection.answering ? sendSome(connection.fd, connection.answer, connection.written)
                                    : readSome(connection);
      }
      // Too slow with its head or with taking its answer: the slot goes to
      // the next client.
      if (open && now >= connection.deadline) open = false;
      if (!open) {
        closeConnection(connection.fd);
        continue;
      }
      if (kept != at) connections[kept] = std::move(connection);
      ++kept;
    }
    connections.resize(kept);

    if ((watched[1].revents & POLLIN) != 0) {
      while (connections.size() < kMaxConnections) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        Connection connection;
        connection.fd = fd;
        connection.deadline = Clock::now() + kHeadDeadline;
        connections.push_back(std::move(connection));
      }
    }
  }
  for (const Connection& connection : connections) closeConnection(connection.fd);
}

}  // namespace zerith
