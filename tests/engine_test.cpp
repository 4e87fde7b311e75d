// The serving engine with a protocol of the test's own in place of HTTP
// forwarding: each request is answered with its request line and body, which
// shows what the front handed over, on which loop, and when. The front's own
// refusals (400, 408), its idle deadlines and the drain are what is tested.
#include "proxy/http/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/http/request_head.h"
#include "support/raw_http.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::statusOf;

constexpr char kHost[] = "127.0.0.1";
constexpr int kPort = 18080;

long long millis(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

Http1Front::Settings frontSettings(std::chrono::milliseconds headDeadline, std::chrono::milliseconds keepAliveTimeout,
                                   std::size_t maxHeadBytes = 64 * 1024) {
  Http1Front::Settings settings;
  settings.headDeadline = headDeadline;
  settings.keepAliveTimeout = keepAliveTimeout;
  settings.maxHeadBytes = maxHeadBytes;
  return settings;
}

// A plain TCP client that sends what the test says, when it says.
class Client {
 public:
  explicit Client(int port = kPort) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, kHost, &address.sin_addr);
    connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int yes = 1;
    if (connected) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next whole answer (head and Content-Length body); empty when none
  // came within `bound`.
  std::string readAnswer(Clock::duration bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
      const std::size_t headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::size_t length = headEnd + 4 + contentLength(received.substr(0, headEnd + 4));
        if (received.size() >= length) {
          std::string answer = received.substr(0, length);
          received.erase(0, length);
          return answer;
        }
      }
      if (!readSome(deadline)) return std::string();
    }
  }

  // Whether the engine closes the connection within `bound`; what came
  // before the close is appended to `*before`.
  bool closedWithin(Clock::duration bound, std::string* before = nullptr) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (!peerClosed && readSome(deadline)) {
    }
    if (before != nullptr) before->append(received);
    received.clear();
    return peerClosed;
  }

  // Whether nothing at all arrives within `bound`.
  bool silentFor(Clock::duration bound) {
    readSome(Clock::now() + bound);
    return received.empty() && !peerClosed;
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool connected = false;

 private:
  static std::size_t contentLength(const std::string& head) {
    for (const HeaderLine& line : headerLines(head)) {
      if (equalsIgnoringCase(line.name, "Content-Length")) return parseContentLength(line.value).value_or(0);
    }
    return 0;
  }

  // Some bytes into `received`; false at the deadline or once the peer has
  // closed (then `peerClosed`).
  bool readSome(Clock::time_point deadline) {
    while (!peerClosed) {
      // Once at least, even past the deadline: what has come is read.
      const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
        if (Clock::now() >= deadline) return false;
        continue;
      }
      char buffer[4096];
      ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
        return true;
      }
      if (count < 0 && errno == EINTR) continue;
      peerClosed = true;  // a close or a reset
    }
    return false;
  }

  int fd;
  std::string received;
  bool peerClosed = false;
};

std::string bodyOf(const std::string& answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : answer.substr(headEnd + 4);
}

std::string getRequest(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: engine.test\r\n\r\n"; }

// The descriptors of this process that listen on `port`.
int listeningDescriptorsOn(int port) {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    const int fd = std::atoi(entry->path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t addressSize = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      ++count;
    }
  }
  return count;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  bool start(const Http1Front::Settings& front, std::size_t loops = 2) {
    Engine::Settings settings;
    settings.front = front;
    settings.loops = loops;
    engine = std::make_unique<Engine>(
        settings, [this](ClientConnection& client, const std::atomic<bool>& draining) { return serve(client, draining); });
    engine->setConnectionObserver([this](int change) { openConnections += change; });
    engine->setRefusalObserver([this](int status, std::size_t bytesSent, const ClientConnection&) {
      std::lock_guard<std::mutex> lock(mutex);
      refusals.push_back(status);
      refusalBytes.push_back(bytesSent);
    });
    if (!engine->listen(kHost, kPort)) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return false;
    }
    std::promise<void> returned;
    runReturned = returned.get_future();
    runner = std::thread([this, returned = std::move(returned)]() mutable {
      engine->run();
      returned.set_value();
    });
    return true;
  }

  // Stops the engine and waits for run() to return; one that does not
  // return in time ends the test program, since the engine is about to go.
  void stop() {
    if (!runner.joinable()) return;
    engine->stop();
    if (runReturned.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "Engine::run() did not return after stop()\n");
      std::abort();
    }
    runner.join();
    engine.reset();
  }

  bool waitFor(const std::function<bool()>& condition, Clock::duration bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<int> refusalsSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return refusals;
  }
  std::vector<std::size_t> refusalBytesSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return refusalBytes;
  }
  std::map<std::string, std::vector<std::thread::id>> threadsOfTargets() {
    std::lock_guard<std::mutex> lock(mutex);
    return threadsOfTarget;
  }

  std::unique_ptr<Engine> engine;
  std::future<void> runReturned;
  std::atomic<int> openConnections{0};
  std::atomic<bool> bodyAwaited{false};  // a request is being served and waits for its body
  std::atomic<int> holding{0};           // requests that have held their loop's thread
  std::atomic<bool> releaseHolds{false};

 private:
  // The test's protocol: one request a call, answered with its request line,
  // "|" and its body; the connection stays open unless the process drains.
  bool serve(ClientConnection& client, const std::atomic<bool>& draining) {
    const HeadScan scan = scanHead(client.buffered);
    if (scan.state != HeadScan::State::Complete) {
      ADD_FAILURE() << "served without a whole head: " << client.buffered;
      return false;
    }
    const std::string head = client.buffered.substr(0, scan.length);
    client.buffered.erase(0, scan.length);
    const std::string requestLine(startLine(head));
    std::size_t bodyLength = 0;
    for (const HeaderLine& line : headerLines(head)) {
      if (equalsIgnoringCase(line.name, "Content-Length")) bodyLength = parseContentLength(line.value).value_or(0);
    }
    const std::string target(requestTarget(requestLine));
    {
      std::lock_guard<std::mutex> lock(mutex);
      threadsOfTarget[target].push_back(std::this_thread::get_id());
    }
    if (target.rfind("/hold", 0) == 0 && !releaseHolds) {
      // Busy: the loop's thread itself is held, not just this fiber.
      ++holding;
      const Clock::time_point heldUntil = Clock::now() + 5s;
      while (!releaseHolds && Clock::now() < heldUntil) std::this_thread::sleep_for(1ms);
    }
    const Clock::time_point deadline = Clock::now() + 5s;
    if (client.buffered.size() < bodyLength) bodyAwaited = true;
    while (client.buffered.size() < bodyLength) {
      char chunk[4096];
      ssize_t received = client.channel->read(chunk, sizeof chunk, deadline);
      if (received <= 0) return false;
      client.buffered.append(chunk, static_cast<std::size_t>(received));
    }
    const std::string body = requestLine + "|" + client.buffered.substr(0, bodyLength);
    client.buffered.erase(0, bodyLength);
    ++client.requestsServed;
    const bool keepOpen = !draining.load();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                               (keepOpen ? "" : "Connection: close\r\n") + "\r\n" + body;
    const bool written = client.channel->write(answer.data(), answer.size(), deadline) ==
                         static_cast<ssize_t>(answer.size());
    return written && keepOpen;
  }

  std::thread runner;
  std::mutex mutex;
  std::vector<int> refusals;                                           // guarded by mutex
  std::vector<std::size_t> refusalBytes;                               // guarded by mutex
  std::map<std::string, std::vector<std::thread::id>> threadsOfTarget;  // guarded by mutex
};

TEST_F(EngineTest, ConnectionsGoToLoopsWithTimeForThemAndStayOnTheirLoop) {
  constexpr int kLoops = 3;
  ASSERT_TRUE(start(frontSettings(5s, 5s), kLoops));
  // Each held request keeps its loop's thread busy: the next connection can
  // only go to a loop that is not.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> targets;
  for (int i = 0; i < kLoops - 1; ++i) {
    clients.push_back(std::make_unique<Client>());
    targets.push_back("/hold-" + std::to_string(i));
    ASSERT_TRUE(clients.back()->send(getRequest(targets.back())));
    ASSERT_TRUE(waitFor([&] { return holding.load() == i + 1; }, 5s));
  }
  clients.push_back(std::make_unique<Client>());
  targets.push_back("/free");
  ASSERT_TRUE(clients.back()->send(getRequest("/free")));
  EXPECT_EQ(bodyOf(clients.back()->readAnswer(5s)), "GET /free HTTP/1.1|") << "no loop had time for it";
  releaseHolds = true;
  for (int i = 0; i < kLoops - 1; ++i) EXPECT_EQ(statusOf(clients[i]->readAnswer(5s)), 200);

  // The next request of each connection is served on the same loop, two of
  // them in one write.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string again = getRequest(targets[i]);
    ASSERT_TRUE(clients[i]->send(i + 1 < clients.size() ? again : again + again));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(bodyOf(clients[i]->readAnswer(5s)), "GET " + targets[i] + " HTTP/1.1|");
  }
  EXPECT_EQ(bodyOf(clients.back()->readAnswer(5s)), "GET /free HTTP/1.1|");

  std::set<std::thread::id> loopThreads;
  const auto threads = threadsOfTargets();
  for (const std::string& target : targets) {
    const auto found = threads.find(target);
    ASSERT_NE(found, threads.end());
    ASSERT_GE(found->second.size(), 2u);
    for (const std::thread::id& thread : found->second) EXPECT_EQ(thread, found->second[0]) << target;
    loopThreads.insert(found->second[0]);
  }
  EXPECT_EQ(loopThreads.size(), static_cast<std::size_t>(kLoops));
}

TEST_F(EngineTest, ConnectionsArrivingWhileEveryLoopWaitsAreSharedOutAmongTheLoops) {
  constexpr int kLoops = 3;
  // Enough for a loop that is slow to start waiting (under a sanitizer) to
  // come to its turn; without turns, the first loop to wait takes them all.
  constexpr int kMostConnections = 20 * kLoops;
  ASSERT_TRUE(start(frontSettings(5s, 5s), kLoops));
  // One after another, each kept open: every loop is idle when each comes.
  std::vector<std::unique_ptr<Client>> clients;
  std::map<std::thread::id, int> connectionsOfLoop;
  for (int i = 0; i < kMostConnections && connectionsOfLoop.size() < static_cast<std::size_t>(kLoops); ++i) {
    clients.push_back(std::make_unique<Client>());
    const std::string target = "/one-" + std::to_string(i);
    ASSERT_TRUE(clients.back()->send(getRequest(target)));
    ASSERT_EQ(bodyOf(clients.back()->readAnswer(5s)), "GET " + target + " HTTP/1.1|");
    ++connectionsOfLoop[threadsOfTargets().at(target).at(0)];
  }
  EXPECT_EQ(connectionsOfLoop.size(), static_cast<std::size_t>(kLoops)) << "some loop took none";
  for (const auto& [thread, count] : connectionsOfLoop) EXPECT_LT(count, kMostConnections / 2) << "no turns";
}

TEST_F(EngineTest, HeadArrivingInPiecesIsServedOnceWhole) {
  ASSERT_TRUE(start(frontSettings(5s, 2s)));
  const std::string head = getRequest("/pieces");
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // where the head is split
  };
  std::vector<std::size_t> everyByte;
  for (std::size_t at = 1; at < head.size(); ++at) everyByte.push_back(at);
  const Case cases[] = {
      {"byte by byte", everyByte},
      {"before the last LF", {head.size() - 1}},
      {"between the last two CRLFs", {head.size() - 2}},
      {"inside a header line's CRLF", {head.size() - 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connected);
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      ASSERT_TRUE(client.send(head.substr(from, cut - from)));
      from = cut;
      // Paced, so that the loop reads the pieces apart rather than together.
      if (c.cuts.size() > 1) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(client.silentFor(150ms)) << "answered before the head was whole";
    ASSERT_TRUE(client.send(head.substr(from)));
    const std::string answer = client.readAnswer(5s);
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer), "GET /pieces HTTP/1.1|");
  }
  EXPECT_EQ(threadsOfTargets()["/pieces"].size(), std::size(cases));
  EXPECT_TRUE(refusalsSeen().empty());
}

TEST_F(EngineTest, HeadStillIncompleteAtItsDeadlineGets408) {
  constexpr auto kHeadDeadline = 300ms;
  ASSERT_TRUE(start(frontSettings(kHeadDeadline, 2s)));
  // A byte every 30 ms: the deadline counts from the head's first byte,
  // however steadily the rest trickles in.
  const std::string drip = "GET /slow HTTP/1.1\r\nHost: engine.test\r\nX-Pad: " + std::string(200, 'a');
  struct Case {
    const char* name;
    bool afterAnAnswer;  // the head is a kept-alive connection's second
  };
  const Case cases[] = {{"first request", false}, {"after an answered request", true}};
  std::vector<std::size_t> answerSizes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connected);
    if (c.afterAnAnswer) {
      ASSERT_TRUE(client.send(getRequest("/before")));
      ASSERT_EQ(statusOf(client.readAnswer(5s)), 200);
    }
    const Clock::time_point firstByte = Clock::now();
    std::string received;
    bool closed = false;
    for (std::size_t sent = 0; !closed && Clock::now() < firstByte + 3s; ++sent) {
      if (sent < drip.size()) client.send(drip.substr(sent, 1));
      closed = client.closedWithin(30ms, &received);
    }
    const Clock::duration took = Clock::now() - firstByte;
    ASSERT_TRUE(closed);
    EXPECT_EQ(statusOf(received), 408);
    answerSizes.push_back(received.size());
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos);
    EXPECT_GE(millis(took), millis(kHeadDeadline));
    EXPECT_LT(millis(took), millis(kHeadDeadline + 700ms));
  }
  EXPECT_EQ(refusalsSeen(), (std::vector<int>{408, 408}));
  EXPECT_EQ(refusalBytesSeen(), answerSizes);
  EXPECT_EQ(threadsOfTargets().count("/slow"), 0u);
}

TEST_F(EngineTest, IdleConnectionIsClosedQuietlyAtItsDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds headDeadline;
    std::chrono::milliseconds keepAliveTimeout;
    bool answeredFirst;  // idle after an answer, or silent from its accept
  };
  const Case cases[] = {
      {"kept alive after an answer", 5s, 300ms, true},
      {"silent from its accept", 300ms, 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(frontSettings(c.headDeadline, c.keepAliveTimeout)));
    const Clock::time_point connectedAt = Clock::now();
    Client client;
    ASSERT_TRUE(client.connected);
    Clock::time_point idleFrom = connectedAt;
    if (c.answeredFirst) {
      ASSERT_TRUE(client.send(getRequest("/once")));
      ASSERT_EQ(statusOf(client.readAnswer(5s)), 200);
      idleFrom = Clock::now();
    }
    std::string received;
    ASSERT_TRUE(client.closedWithin(3s, &received));
    const Clock::duration idle = Clock::now() - idleFrom;
    EXPECT_EQ(received, "") << "an idle connection is closed without a word";
    // The client learns of its answer a little after the engine has sent it
    // and started the wait.
    EXPECT_GE(millis(idle), millis(std::min(c.headDeadline, c.keepAliveTimeout) - 20ms));
    EXPECT_LT(millis(idle), millis(std::min(c.headDeadline, c.keepAliveTimeout) + 700ms));
    stop();
  }
  EXPECT_TRUE(refusalsSeen().empty());
}

TEST_F(EngineTest, HeadsThatCannotBeReadAreRefusedWith400) {
  constexpr std::size_t kMaxHeadBytes = 1024;
  ASSERT_TRUE(start(frontSettings(5s, 2s, kMaxHeadBytes)));
  auto headOfLength = [](std::size_t length) {
    const std::string start = "GET /limit HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(length - start.size() - end.size(), 'a') + end;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"a head of the limit's length", headOfLength(kMaxHeadBytes), 200},
      {"a head one byte longer", headOfLength(kMaxHeadBytes + 1), 400},
      {"a head that outgrows the limit unended", "GET /limit HTTP/1.1\r\nX-Pad: " + std::string(4000, 'a'), 400},
      {"a bare LF ending the request line", "GET /limit HTTP/1.1\nHost: engine.test\r\n\r\n", 400},
      {"a bare CR inside a header", "GET /limit HTTP/1.1\r\nHost: engine\r.test\r\n\r\n", 400},
  };
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  std::vector<int> refused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(c.bytes));
    if (c.status == 200) {
      EXPECT_EQ(statusOf(client.readAnswer(5s)), 200);
      continue;
    }
    std::string received;
    EXPECT_TRUE(client.closedWithin(5s, &received));
    EXPECT_EQ(received, badRequest);
    refused.push_back(400);
  }
  EXPECT_EQ(refusalsSeen(), refused);
  EXPECT_EQ(refusalBytesSeen(), std::vector<std::size_t>(refused.size(), badRequest.size()));
  EXPECT_EQ(threadsOfTargets()["/limit"].size(), 1u);  // the head of the limit's length only
}

// Heads still arriving share one memory budget over every loop: a partial
// head that would take the total past it is refused with 503, the others go
// on, and the bytes of heads that were served or refused count no longer.
TEST_F(EngineTest, PartialHeadsBeyondTheirMemoryBudgetAreRefusedWith503) {
  Http1Front::Settings front = frontSettings(5s, 5s);
  front.pendingHeadBudget = 1000;
  ASSERT_TRUE(start(front));
  const std::string part = "GET /pending HTTP/1.1\r\nHost: engine.test\r\nX-Pad: " + std::string(500, 'a');

  Client first;
  ASSERT_TRUE(first.connected && first.send(part));
  ASSERT_TRUE(first.silentFor(200ms));  // still waiting, its 550 bytes counted
  Client second;
  ASSERT_TRUE(second.connected && second.send(part));
  std::string refused;
  ASSERT_TRUE(second.closedWithin(2s, &refused));
  EXPECT_EQ(statusOf(refused), 503) << refused;

  ASSERT_TRUE(first.send("\r\n\r\n"));
  EXPECT_EQ(statusOf(first.readAnswer(2s)), 200);
  // The first head is served, the second refused: the budget is whole again.
  Client third;
  ASSERT_TRUE(third.connected && third.send(part));
  ASSERT_TRUE(third.silentFor(200ms));
  ASSERT_TRUE(third.send("\r\n\r\n"));
  EXPECT_EQ(statusOf(third.readAnswer(2s)), 200);
  EXPECT_EQ(refusalsSeen(), (std::vector<int>{503}));
}

TEST_F(EngineTest, StopClosesTheListenersAtOnceAndDrainsTheConnections) {
  constexpr auto kKeepAlive = 1000ms;
  constexpr auto kHeadDeadline = 5000ms;
  ASSERT_TRUE(start(frontSettings(kHeadDeadline, kKeepAlive)));
  ASSERT_EQ(listeningDescriptorsOn(kPort), 2);
  Client idle;  // kept alive after an answer
  ASSERT_TRUE(idle.send(getRequest("/idle")));
  ASSERT_EQ(statusOf(idle.readAnswer(5s)), 200);
  Client silent;  // accepted, never a byte: its head deadline is far off
  ASSERT_TRUE(silent.connected);
  Client later;  // kept alive, with a next request once the drain has begun
  ASSERT_TRUE(later.send(getRequest("/later-1")));
  ASSERT_EQ(statusOf(later.readAnswer(5s)), 200);
  Client inFlight;  // its request is being served, waiting for the body
  ASSERT_TRUE(inFlight.send("POST /in-flight HTTP/1.1\r\nHost: engine.test\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(waitFor([&] { return bodyAwaited.load() && openConnections.load() == 4; }, 5s));

  const Clock::time_point stoppedAt = Clock::now();
  engine->stop();
  ASSERT_TRUE(later.send(getRequest("/later-2")));

  EXPECT_TRUE(waitFor([] { return listeningDescriptorsOn(kPort) == 0; }, 1s)) << "the loops still listen";
  Client refused;
  EXPECT_FALSE(refused.connected);

  const std::string laterAnswer = later.readAnswer(5s);
  EXPECT_EQ(bodyOf(laterAnswer), "GET /later-2 HTTP/1.1|");
  EXPECT_NE(laterAnswer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(later.closedWithin(2s));

  ASSERT_TRUE(inFlight.send("hello"));
  const std::string inFlightAnswer = inFlight.readAnswer(5s);
  EXPECT_EQ(bodyOf(inFlightAnswer), "POST /in-flight HTTP/1.1|hello");
  EXPECT_NE(inFlightAnswer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(inFlight.closedWithin(2s));

  // Idle connections get their keep-alive wait at most, counted from the stop
  // for one that had a longer wait ahead.
  for (Client* waiting : {&idle, &silent}) {
    std::string received;
    EXPECT_TRUE(waiting->closedWithin(stoppedAt + kKeepAlive + 700ms - Clock::now(), &received));
    EXPECT_EQ(received, "");
  }
  EXPECT_LT(millis(Clock::now() - stoppedAt), millis(kKeepAlive + 700ms));

  later.close();
  inFlight.close();
  EXPECT_EQ(runReturned.wait_for(3s), std::future_status::ready) << "run() still serves";
  EXPECT_EQ(openConnections.load(), 0);
}

// While one loop is too busy to take its part in the drain, the listening
// socket stays open through that loop's descriptor. A connection that comes
// then must not wake a loop that has closed its own descriptor already.
TEST_F(EngineTest, LoopThatHasLeftTheListenerIsNotWokenByItsConnections) {
  ASSERT_TRUE(start(frontSettings(5s, 3s), 2));
  ASSERT_EQ(listeningDescriptorsOn(kPort), 2);
  Client holder;
  ASSERT_TRUE(holder.send(getRequest("/hold")));
  ASSERT_TRUE(waitFor([&] { return holding.load() == 1; }, 5s));
  Client kept;  // on the other loop, which it keeps running through the drain
  ASSERT_TRUE(kept.send(getRequest("/kept")));
  ASSERT_EQ(statusOf(kept.readAnswer(5s)), 200);

  engine->stop();
  ASSERT_TRUE(waitFor([] { return listeningDescriptorsOn(kPort) == 1; }, 5s));
  Client late;
  const double cpuBefore = processCpuSeconds();
  EXPECT_TRUE(late.silentFor(500ms));
  const double cpuUsed = processCpuSeconds() - cpuBefore;
  EXPECT_LT(cpuUsed, 0.2) << "a loop spins on the listener it has left";
  releaseHolds = true;
  EXPECT_EQ(statusOf(holder.readAnswer(5s)), 200);
}

TEST_F(EngineTest, StopBeforeRunLetsRunReturnAtOnce) {
  Engine early(Engine::Settings{}, [](ClientConnection&, const std::atomic<bool>&) { return false; });
  ASSERT_TRUE(early.listen(kHost, kPort));
  early.stop();
  std::promise<void> returned;
  std::future<void> runReturnedEarly = returned.get_future();
  std::thread runner([&] {
    early.run();
    returned.set_value();
  });
  const bool returnedInTime = runReturnedEarly.wait_for(5s) == std::future_status::ready;
  if (!returnedInTime) {
    std::fprintf(stderr, "Engine::run() did not return after an early stop()\n");
    std::abort();
  }
  runner.join();
  EXPECT_TRUE(early.stopping());
  Client refused;
  EXPECT_FALSE(refused.connected);
}

TEST_F(EngineTest, ListenRefusesAPortThatIsHeld) {
  ASSERT_TRUE(start(frontSettings(5s, 5s)));
  Engine second(Engine::Settings{}, [](ClientConnection&, const std::atomic<bool>&) { return false; });
  errno = 0;
  EXPECT_FALSE(second.listen(kHost, kPort)) << "two engines share a port";
  EXPECT_EQ(errno, EADDRINUSE);
  Client stillServed;
  ASSERT_TRUE(stillServed.send(getRequest("/first-engine")));
  EXPECT_EQ(statusOf(stillServed.readAnswer(5s)), 200);
}

}  // namespace
}  // namespace zerith
