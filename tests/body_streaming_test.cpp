// A request body goes on to the instance as it arrives, piece by piece,
// however small the pieces: the instance sees the first part of a body while
// the client still holds back the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/running_proxy.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deployment's token list, the route to inst1 and the client's Authorization header all use
// this one value; the request is forwarded only if they agree.
constexpr char kToken[] = "token-1";

// Returns a listening socket that the caller must close, or -1 after closing it here. SO_REUSEADDR
// lets a new run bind while connections of an earlier one linger in TIME_WAIT.
int listenOn(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &where.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An instance that takes one connection, keeps what arrives, and answers 200
// once `complete` has come.
class PieceInstance {
 public:
  explicit PieceInstance(std::string complete) : complete(std::move(complete)) {
    // The socket is listening before the constructor returns, so a gateway started afterwards can
    // connect at once.
    listener = listenOn("127.0.0.2", 6666);
    worker = std::thread([this] { serve(); });
  }
  ~PieceInstance() {
    // The thread uses the listener until it ends, so it is joined before the socket is closed.
    stopping = true;
    worker.join();
    if (listener >= 0) close(listener);
  }
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
  bool waitFor(const std::string& text, Clock::duration bound) const {
    const Clock::time_point deadline = Clock::now() + bound;
    while (received().find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Stays -1 if binding failed, which the test checks. The thread does no harm then, as poll
  // ignores a negative descriptor and just times out.
  int listener = -1;

 private:
  void serve() {
    int connection = -1;
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!stopping && Clock::now() < deadline) {
      // Watches the listener until a connection is accepted and only that connection from then on.
      // The 20 ms limit lets the loop notice `stopping` soon.
      pollfd watched{connection >= 0 ? connection : listener, POLLIN, 0};
      if (poll(&watched, 1, 20) <= 0) continue;
      if (connection < 0) {
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buffer[4096];
      ssize_t count = recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      std::lock_guard<std::mutex> lock(mutex);
      bytes.append(buffer, static_cast<std::size_t>(count));
      // Searches all that has arrived, not just this read, because the text comes in several
      // pieces.
      if (bytes.find(complete) != std::string::npos) {
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // One less than the array's size, to leave out the terminating zero byte.
        send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
      }
    }
    if (connection >= 0) close(connection);
  }

  const std::string complete;
  std::thread worker;
  std::atomic<bool> stopping{false};
  // Guards `bytes`, which the worker appends to while the test thread reads it; mutable so that
  // the const methods can lock it.
  mutable std::mutex mutex;
  std::string bytes;
};

TEST(BodyStreamingTest, EachPieceOfABodyReachesTheInstanceBeforeTheNextIsSent) {
  PieceInstance instance("hello-world");
  ASSERT_GE(instance.listener, 0);
  testing::RunningProxy<> gateway("127.0.0.1", 8080,
                                  DeploymentSettings{"https://console.example.com", ".example.com", {kToken}});
  gateway.proxy().getAddressRouter()->updateRoutes(RouteMap{{"inst1", RouteInfo{kToken, "127.0.0.2"}}});

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(8080);
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  // The Content-Length of 11 is the sum of the three pieces, 3 + 2 + 6, so the request is complete
  // only with the last one.
  const std::string head = std::string("POST /sdk/q HTTP/1.1\r\nHost: gw.test\r\nAuthorization: Bearer ") + kToken +
                           "\r\nZerith-Instance-Id: inst1\r\nContent-Length: 11\r\n\r\n";
  struct Piece {
    const char* bytes;
    // The blank line in front ties the match to the start of the body, so the bytes must follow
    // the head directly, in order and without chunk framing.
    const char* seenAs;  // what the instance must have by then
  };
  // Each piece is sent only once the one before it has reached the instance.
  const Piece pieces[] = {{"hel", "\r\n\r\nhel"}, {"lo", "\r\n\r\nhello"}, {"-world", "\r\n\r\nhello-world"}};
  ASSERT_EQ(send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  for (const Piece& piece : pieces) {
    ASSERT_EQ(send(client, piece.bytes, std::strlen(piece.bytes), MSG_NOSIGNAL),
              static_cast<ssize_t>(std::strlen(piece.bytes)));
    // A gateway that collected the whole body first would fail here at "hel": the rest is not sent
    // until this wait ends, so nothing would reach the instance within the two seconds.
    EXPECT_TRUE(instance.waitFor(piece.seenAs, 2s)) << "after \"" << piece.bytes << "\" the instance has "
                                                     << instance.received();
  }
  char answer[512];
  std::string text;
  const Clock::time_point deadline = Clock::now() + 5s;
  // The answer may come in several reads, so they are joined until its body is seen, the gateway
  // closes or five seconds pass.
  while (text.find("\r\n\r\nok") == std::string::npos && Clock::now() < deadline) {
    pollfd watched{client, POLLIN, 0};
    if (poll(&watched, 1, 50) <= 0) continue;
    ssize_t count = recv(client, answer, sizeof answer, 0);
    if (count <= 0) break;
    text.append(answer, static_cast<std::size_t>(count));
  }
  close(client);
  EXPECT_EQ(testing::statusOf(text), 200) << text;
}

}  // namespace
}  // namespace zerith
