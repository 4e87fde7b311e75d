/*
 * Checks that a connection to an instance gives up on a silent peer after about one second,
 * whether an InstanceWatchdog is handed to it or a null pointer is. Both tests run the same body
 * once for each entry of kModes, so the two ways of ending a call are held to the same result. One
 * test plays the instance itself through a loopback listener and bounds a receive; the other aims
 * at an address that does not answer and bounds the connect.
 */
#include "proxy/instance_watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "proxy/blocking_socket_stream.h"
#include "proxy/instance_connection.h"
#include "support/silent_address.h"

namespace zerith {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A listener on 127.0.0.1 whose connections complete in the kernel; the test
// takes them with acceptOne() and speaks for the instance.
class Listener {
 public:
  // The port stays zero from the value-initialised address, so the kernel picks a free one and
  // getsockname reads it back for port().
  Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    boundPort = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
  int port() const { return boundPort; }
  // Blocks until a connection is waiting; the caller owns the returned descriptor and has to close
  // it.
  int acceptOne() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  const int fd;
  int boundPort = 0;
};

struct Mode {
  const char* name;
  bool withWatchdog;
};
constexpr Mode kModes[] = {{"watchdog", true}, {"socket timeouts", false}};
constexpr InstanceTimeouts kOneSecond{seconds(1), seconds(1), seconds(1)};

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

TEST(InstanceWatchdogTest, AReceiveThatGetsNothingEndsAsATimeoutAndPausesBetweenCallsCostNothing) {
  // Declared outside the loop, so the watchdog outlives the connection that holds a pointer to it.
  InstanceWatchdog watchdog;
  ASSERT_TRUE(watchdog.running());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Listener listener;
    InstanceConnection connection("127.0.0.1", listener.port(), kOneSecond, mode.withWatchdog ? &watchdog : nullptr);
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.watch() != nullptr, mode.withWatchdog);
    int peer = listener.acceptOne();
    ASSERT_GE(peer, 0);
    BlockingSocketStream stream(connection.socket(), {1, 0}, {1, 0});
    // In the "socket timeouts" mode watch() is null, and the stream has to reach the same results
    // without a watchdog.
    stream.boundCallsBy(connection.watch());
    char buffer[16];

    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 2);
    // Longer than the timeout without a call: the socket must stay usable.
    std::this_thread::sleep_for(milliseconds(1300));
    ASSERT_EQ(send(peer, "cd", 2, 0), 2);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 2);
    EXPECT_EQ(stream.write("ef", 2), 2);

    // Nothing more: a timeout, never an end of stream (which would end an
    // answer framed by the connection's close as if it were whole).
    Clock::time_point start = Clock::now();
    EXPECT_EQ(stream.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(stream.get_error(), httplib::Error::Timeout);
    // The limit is one second: the lower bound proves that the read really waited, with 50 ms of
    // tolerance, and the upper one leaves room for a busy machine.
    EXPECT_GE(since(start), milliseconds(950));
    EXPECT_LT(since(start), milliseconds(3000));
    close(peer);
  }
}

TEST(InstanceWatchdogTest, AConnectThatGetsNoAnswerEndsAtTheConnectTimeout) {
  testing::SilentAddress silent("127.0.0.9", 6666);
  InstanceWatchdog watchdog;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    // The clock starts before the constructor because the connect attempt, and so the whole wait,
    // happens inside it.
    Clock::time_point start = Clock::now();
    InstanceConnection connection("127.0.0.9", 6666, kOneSecond, mode.withWatchdog ? &watchdog : nullptr);
    EXPECT_FALSE(connection.connected());
    EXPECT_GE(since(start), milliseconds(950));
    EXPECT_LT(since(start), milliseconds(3000));
  }
}

}  // namespace
}  // namespace zerith
