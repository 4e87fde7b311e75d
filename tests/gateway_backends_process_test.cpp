// The real gateway binary with a backend list file: refusing a file without a
// valid line, serving with a valid one, and the bounded shutdown when the
// port is taken (status 1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/processor_count.h"
#include "support/backend_server.h"
#include "support/child_process.h"
#include "support/scratch_directory.h"

namespace zerith {
namespace {

using testing::BackendServer;
using testing::ChildProcess;
using testing::ScratchDirectory;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// No Supabase settings from the test's environment: no synchronisation threads.
const std::map<std::string, std::optional<std::string>> kNoSupabase = {{"SUPABASE_URL", std::nullopt},
                                                                       {"SUPABASE_API_KEY", std::nullopt}};

std::string detectedLine() {
  unsigned int cores = processorCount();  // the processors the process may run on
  return "Detected " + std::to_string(cores == 0 ? 4 : cores) + " CPU cores\n";
}

std::string workerLine() {
  unsigned int cores = processorCount();  // the processors the process may run on
  return "Using " + std::to_string(cores == 0 ? 4 : cores) + " worker threads\n";
}

const char kNoSupabaseLines[] =
    "Warning: Supabase not configured. Using default tokens only.\n"
    "Set SUPABASE_URL and SUPABASE_API_KEY environment variables to enable token sync.\n";

TEST(GatewayBackendsProcessTest, FileWithoutValidLineEndsStartUpBeforeAnyThread) {
  struct RefusedFile {
    const char* what;
    std::optional<std::string> bytes;  // no file when empty
    std::string readerLines;           // "$FILE" stands for the file name
  };
  const RefusedFile cases[] = {
      {"only bad lines", "localhost\n# comment\n\ndb:0\r\n[::1]:8081\n",
       "Invalid format in line (expected host:port): localhost\n"
       "Invalid port number in line: db:0\r\n"
       "Invalid port format in line: [::1]:8081\n"},
      {"empty file", "", ""},
      {"missing file", std::nullopt, "Error: Cannot open backend servers file: $FILE\n"},
  };
  ScratchDirectory directory;
  for (const RefusedFile& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = c.bytes ? directory.write("backends.txt", *c.bytes) : directory.path() + "/absent.txt";
    std::string readerLines = c.readerLines;
    if (auto at = readerLines.find("$FILE"); at != std::string::npos) readerLines.replace(at, 5, file);

    Clock::time_point start = Clock::now();
    testing::RunResult run =
        testing::runToCompletion(testing::gatewayBinary(), {"-p", "8080", "-b", file}, kNoSupabase, seconds(20));
    // Status 1 and not an abort: a started thread left unjoined at the return
    // would end the process through std::terminate.
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(Clock::now() - start, seconds(5)) << "no health pause is waited for";
    EXPECT_EQ(run.errorOutput, readerLines + "Error: No valid backend servers found in file\n");
    // Nothing after the pool step: no warning lines, no "Starting" line.
    EXPECT_EQ(run.output, detectedLine());
  }
}

TEST(GatewayBackendsProcessTest, ValidFileFillsThePoolAndServes) {
  BackendServer probed("127.0.0.2", 8081, {200});
  ScratchDirectory directory;
  std::string file = directory.write("backends.txt", "127.0.0.2:8081\nno colon here\n127.0.0.3:8082\n");

  ChildProcess gateway(testing::gatewayBinary(), {"-p", "8080", "-b", file}, kNoSupabase);
  ASSERT_TRUE(gateway.waitForOutput(workerLine(), seconds(10))) << gateway.output() << gateway.errorOutput();
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", 8080, seconds(10)));
  EXPECT_EQ(gateway.output(), detectedLine() +
                                  "Added backend server: 127.0.0.2:8081\n"
                                  "Added backend server: 127.0.0.3:8082\n" +
                                  kNoSupabaseLines + "Starting HTTP Proxy Server on 0.0.0.0:8080\n" + workerLine());
  EXPECT_EQ(gateway.errorOutput(), "Invalid format in line (expected host:port): no colon here\n");

  // The health checker probes the file's backends at once.
  Clock::time_point deadline = Clock::now() + seconds(5);
  while (probed.received().empty() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(probed.received().size(), 1u);
  EXPECT_EQ(probed.received()[0].path, "/health");

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
}

// Holds a TCP port on every IPv4 address, listening, without address reuse.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0;
  }
  ~TakenPort() { close(fd); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  const int fd;
  bool bound = false;
};

// When the server cannot listen, start-up clears the health checker's flag,
// joins it (waiting out the pause it may be in) and ends with status 1.
TEST(GatewayBackendsProcessTest, PortInUseStopsAndJoinsTheHealthChecker) {
  TakenPort taken(8080);
  ASSERT_TRUE(taken.bound);
  BackendServer probed("127.0.0.2", 8081, {200});
  ScratchDirectory directory;
  std::string file = directory.write("backends.txt", "127.0.0.2:8081\n");

  Clock::time_point start = Clock::now();
  ChildProcess gateway(testing::gatewayBinary(), {"-p", "8080", "-b", file}, kNoSupabase);
  ASSERT_TRUE(gateway.waitForError("Failed to start server\n", seconds(10))) << gateway.errorOutput();
  Clock::time_point failed = Clock::now();

  std::optional<int> status = gateway.waitForExit(seconds(20));
  Clock::time_point exited = Clock::now();
  ASSERT_EQ(status, 1) << gateway.errorOutput();

  EXPECT_EQ(gateway.errorOutput(), "Failed to start server\nCannot listen on 0.0.0.0:8080: Address already in use\n");
  EXPECT_NE(gateway.output().find("Starting HTTP Proxy Server on 0.0.0.0:8080\n"), std::string::npos);
  std::vector<testing::ReceivedRequest> probes = probed.received();
  if (probes.empty()) {
    // The thread first read its flag after start-up had cleared it, so it
    // returned without a pass or a pause.
    EXPECT_LT(exited - failed, seconds(2));
  } else {
    // One pass only: the flag was cleared during the pause that followed it,
    // and the process ended no earlier than the end of that pause.
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_GE(exited - probes[0].at, milliseconds(9500));
  }
  auto millisecondsBetween = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
  };
  std::cout << "start to failure line: " << millisecondsBetween(start, failed)
            << " ms; failure line to exit: " << millisecondsBetween(failed, exited) << " ms\n";
  RecordProperty("shutdown_ms", static_cast<int>(millisecondsBetween(failed, exited)));
}

}  // namespace
}  // namespace zerith
