// The access log: the line format (escaping included), the reopen after a
// rotation, whole lines from many threads, and the setting in the real binary.
#include "common/access_log.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/scratch_directory.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScratchDirectory;

// 2024-02-29T23:59:59.123Z
const std::chrono::system_clock::time_point kLeapDay = std::chrono::system_clock::time_point(1709251199123ms);

// The baseline that the tests alter field by field. Its line shows the order of the ten fields:
// time, client, method, host, path, protocol, status, bytes, duration in milliseconds (1500us is
// written as 1.500) and instance id.
AccessLogEntry sampleEntry() {
  AccessLogEntry entry;
  entry.time = kLeapDay;
  entry.clientAddress = "203.0.113.9";
  entry.method = "GET";
  entry.host = "inst1.example.com";
  entry.path = "/data";
  entry.protocol = "HTTP/1.1";
  entry.status = 200;
  entry.bytesSent = 1234;
  entry.duration = 1500us;
  entry.instanceId = "inst1";
  return entry;
}

// A file that does not exist gives the empty text and no error. The polling loops below depend on
// this, since they read the log before the gateway may have created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t countOf(const std::string& text, char c) {
  std::size_t count = 0;
  for (char each : text) count += each == c ? 1 : 0;
  return count;
}

// Compares whole lines, so a change in field order, escaping or number format shows up here. Bytes
// that could break the layout must come out as \x and two upper-case hex digits, an empty field as
// a dash, and a field that really is a dash as \x2D, which keeps the two apart.
TEST(AccessLogTest, LineFormat) {
  struct Case {
    const char* name;
    void (*change)(AccessLogEntry&);
    std::string line;
  };
  const Case cases[] = {
      {"plain", [](AccessLogEntry&) {},
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/1.1 200 1234 1.500 inst1\n"},
      {"query left out", [](AccessLogEntry& e) { e.path = "/data?token=secret&x=1"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/1.1 200 1234 1.500 inst1\n"},
      {"only a query", [](AccessLogEntry& e) { e.path = "?a"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com - HTTP/1.1 200 1234 1.500 inst1\n"},
      {"empty fields",
       [](AccessLogEntry& e) {
         // Only the text fields turn into dashes; the numbers set below stay numbers, 0 and 0.000.
         e.clientAddress = e.method = e.host = e.path = e.protocol = e.instanceId = "";
         e.status = 0;
         e.bytesSent = 0;
         e.duration = {};
       },
       "2024-02-29T23:59:59.123Z - - - - - 0 0 0.000 -\n"},
      {"a field that is just a dash", [](AccessLogEntry& e) { e.instanceId = "-"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/1.1 200 1234 1.500 \\x2D\n"},
      {"spaces, quotes and backslashes",
       [](AccessLogEntry& e) {
         // The backslash is escaped too (\x5C). Otherwise a path holding the literal text \x20
         // would read the same as one holding a space.
         e.path = "/a b\"c\\d";
         // Written as it stands, this host would add fields of its own and shift the real status
         // and size to the right.
         e.host = "x\" 200 0 0.000 forged";
       },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET x\\x22\\x20200\\x200\\x200.000\\x20forged /a\\x20b\\x22c\\x5Cd HTTP/1.1 200 "
       "1234 1.500 inst1\n"},
      {"line breaks and control bytes",
       [](AccessLogEntry& e) {
         // With its CRLF left in, this host would start a second line that looks like a genuine
         // entry with its own time.
         e.host = "evil\r\n2024-01-01T00:00:00.000Z";
         e.method = "G\tET\x7f";
         // The explicit length carries the NUL into the field; a plain literal would end after
         // "i". The expected text is i\x00d.
         e.instanceId = std::string_view("i\0d", 3);
       },
       "2024-02-29T23:59:59.123Z 203.0.113.9 G\\x09ET\\x7F evil\\x0D\\x0A2024-01-01T00:00:00.000Z /data HTTP/1.1 200 1234 "
       "1.500 i\\x00d\n"},
      {"HTTP/2", [](AccessLogEntry& e) { e.protocol = "HTTP/2"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/2 200 1234 1.500 inst1\n"},
      {"HTTP/1.0", [](AccessLogEntry& e) { e.protocol = "HTTP/1.0"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/1.0 200 1234 1.500 inst1\n"},
      {"a forged protocol", [](AccessLogEntry& e) { e.protocol = "HTTP/1.1 200 0 0.000 x"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/1.1\\x20200\\x200\\x200.000\\x20x 200 "
       "1234 1.500 inst1\n"},
      {"bytes above ASCII", [](AccessLogEntry& e) { e.path = "/caf\xc3\xa9"; },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /caf\\xC3\\xA9 HTTP/1.1 200 1234 1.500 inst1\n"},
      {"IPv6 client", [](AccessLogEntry& e) { e.clientAddress = "2001:db8::7"; },
       "2024-02-29T23:59:59.123Z 2001:db8::7 GET inst1.example.com /data HTTP/1.1 200 1234 1.500 inst1\n"},
      {"durations and sizes",
       [](AccessLogEntry& e) {
         // 12345678ns is 12.345678 ms and is expected as 12.346, so the third decimal is rounded;
         // cutting it off would give 12.345.
         e.duration = 12345678ns;
         // The largest unsigned 64-bit value; a signed conversion on the way to the text would
         // print -1.
         e.bytesSent = 18446744073709551615ull;
         e.status = 502;
       },
       "2024-02-29T23:59:59.123Z 203.0.113.9 GET inst1.example.com /data HTTP/1.1 502 18446744073709551615 12.346 inst1\n"},
      {"whole seconds and the epoch", [](AccessLogEntry& e) { e.time = std::chrono::system_clock::time_point(); },
       "1970-01-01T00:00:00.000Z 203.0.113.9 GET inst1.example.com /data HTTP/1.1 200 1234 1.500 inst1\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh entry, so no change carries over into the next one.
    AccessLogEntry entry = sampleEntry();
    c.change(entry);
    const std::string line = formatAccessLogLine(entry);
    EXPECT_EQ(line, c.line) << c.name;
    // Whatever the fields hold: one line of ten fields.
    EXPECT_EQ(countOf(line, '\n'), 1u) << c.name;
    EXPECT_EQ(countOf(line, '\r'), 0u) << c.name;
    // Nine separators make ten fields. This holds for the forged values as well, because their own
    // spaces are escaped.
    EXPECT_EQ(countOf(line, ' '), 9u) << c.name;
    EXPECT_EQ(countOf(line, '"'), 0u) << c.name;
  }
}

// Follows one log through a rotation: writes go on to the renamed file until the flag is set, the
// next write moves to a new file of the old name, and a reopen that fails must not lose the entry.
TEST(AccessLogTest, FileIsAppendedToAndReopenedWhenAsked) {
  ScratchDirectory scratch;
  // The file starts with a line of its own, so an open that truncated it would be noticed below.
  const std::string file = scratch.write("access.log", "earlier line\n");
  const std::string rotated = file + ".1";
  std::atomic<bool> reopen{false};
  AccessLog log(file, &reopen);

  AccessLogEntry entry = sampleEntry();
  entry.path = "/one";
  log.write(entry);
  ASSERT_EQ(std::rename(file.c_str(), rotated.c_str()), 0);
  entry.path = "/two";
  log.write(entry);  // not asked yet: still the renamed file
  reopen = true;
  entry.path = "/three";
  log.write(entry);
  // The log takes the request back itself; a flag left set would ask for a reopen on every write.
  EXPECT_FALSE(reopen.load());

  const std::string old = readFile(rotated);
  EXPECT_EQ(old.rfind("earlier line\n", 0), 0u) << old;
  EXPECT_NE(old.find(" /one "), std::string::npos) << old;
  EXPECT_NE(old.find(" /two "), std::string::npos) << old;
  EXPECT_EQ(old.find(" /three "), std::string::npos) << old;
  // The entry still holds /three, and the new file must contain that line and nothing else.
  EXPECT_EQ(readFile(file), formatAccessLogLine(entry));

  // A reopen that fails keeps writing to the file it has, and says so.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".2").c_str()), 0);
  // A directory under the log's name makes the open fail even for root, whom missing permissions
  // would not stop.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  reopen = true;
  entry.path = "/four";
  ::testing::internal::CaptureStderr();
  log.write(entry);
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Cannot reopen access log " + file + ": Is a directory\n");
  // The line is in the file under its latest name, because a rename does not affect a descriptor
  // that is already open.
  EXPECT_NE(readFile(file + ".2").find(" /four "), std::string::npos);
}

TEST(AccessLogTest, FileThatCannotBeOpenedThrowsWithItsName) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/missing-folder/access.log";
  try {
    AccessLog log(file, nullptr);
    // Reached only when the constructor did not throw; FAIL() records that and leaves the test, so
    // a missing exception cannot pass unnoticed.
    FAIL() << "opened " << file;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open access log " + file + ": No such file or directory");
  }
}

TEST(AccessLogTest, StandardOutputGetsTheLine) {
  AccessLog log("-", nullptr);
  ::testing::internal::CaptureStdout();
  log.write(sampleEntry());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), formatAccessLogLine(sampleEntry()));
}

// Four threads write 2000 lines each, every one over 3000 bytes long, while reopens are requested
// in between. Reading the file back must give 8000 intact lines, with none lost, doubled or mixed
// with another.
TEST(AccessLogTest, LinesFromManyThreadsStayWhole) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/access.log";
  std::atomic<bool> reopen{false};
  AccessLog log(file, &reopen);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  const std::string longPath = "/" + std::string(3000, 'p');  // more than one small write's worth
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      AccessLogEntry entry = sampleEntry();
      const std::string instance = "thread" + std::to_string(t);
      entry.instanceId = instance;
      entry.path = longPath;
      for (int i = 0; i < kEach; ++i) {
        // Thread 0 asks at i = 0, 500, 1000 and 1500. The file has not been renamed, so each
        // reopen finds the same file and has to go on at its end; truncating it would lose the
        // lines written so far.
        if (t == 0 && i % 500 == 0) reopen = true;  // reopens among the writes change nothing
        log.write(entry);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::ifstream in(file);
  std::string line;
  std::vector<int> perThread(kThreads, 0);
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    AccessLogEntry expected = sampleEntry();
    expected.path = longPath;
    // The instance id is the last field, so the text after the last space names the thread that
    // wrote the line.
    const std::string::size_type last = line.rfind(' ');
    ASSERT_NE(last, std::string::npos);
    const std::string instance = line.substr(last + 1);
    ASSERT_EQ(instance.rfind("thread", 0), 0u) << instance;
    const int t = std::stoi(instance.substr(6));
    // The number is used as an index into perThread, so a damaged one has to stop the test here.
    ASSERT_TRUE(t >= 0 && t < kThreads) << instance;
    expected.instanceId = instance;
    // Rebuilds the whole line from the thread's name, so a fragment of another line anywhere in it
    // is caught. getline removed the line end, which is put back for the comparison.
    ASSERT_EQ(line + "\n", formatAccessLogLine(expected));
    ++perThread[static_cast<std::size_t>(t)];
  }
  EXPECT_EQ(lines, kThreads * kEach);
  // The total alone could hide a lost line of one thread behind a doubled line of another.
  for (int count : perThread) EXPECT_EQ(count, kEach);
}

// The real binary: one request's line, a rotation by renaming the file and
// SIGHUP, and the next line in a new file of the old name.
std::map<std::string, std::optional<std::string>> gatewayEnvironment(const std::string& accessLog) {
  return {{"SUPABASE_URL", std::nullopt}, {"SUPABASE_API_KEY", std::nullopt}, {"GATEWAY_ACCESS_LOG", accessLog}};
}

// The tests that start the binary share this port, so two of them cannot serve at the same time on
// one machine. Those that get it running therefore wait for its exit before they end.
constexpr int kGatewayPort = 9000;

// The reply is ignored on purpose: the tests look only at what reaches the log, whatever the
// status. The timeouts keep a gateway that does not answer from blocking the test.
void request(const std::string& target) {
  httplib::Client client("127.0.0.1", kGatewayPort);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  client.Get(target);
}

// Polls `file` until it holds `text`.
bool waitForFileText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) {
  // The file is read before the clock is checked, so the text is looked for at least once even
  // with a timeout of zero.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(AccessLogTest, BinaryWritesALinePerRequestAndReopensOnHangUp) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/access.log";
  const std::string rotated = file + ".1";
  ChildProcess gateway(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)}, gatewayEnvironment(file));
  ASSERT_TRUE(gateway.waitForOutput(" worker threads\n", 10s)) << gateway.output() << gateway.errorOutput();
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", kGatewayPort, 5s));

  request("/first?token=secret-query");
  // The log is written by another process, and its line may appear only after the client has its
  // answer, hence the polling.
  ASSERT_TRUE(waitForFileText(file, " /first ", 5s)) << readFile(file);
  const std::string first = readFile(file);
  EXPECT_EQ(countOf(first, '\n'), 1u) << first;
  // The leading "Z " is the end of the time, which pins the address to the second field. Status,
  // size and duration vary or do not matter here and are left out.
  EXPECT_NE(first.find("Z 127.0.0.1 GET 127.0.0.1:9000 /first HTTP/1.1 "), std::string::npos) << first;
  EXPECT_EQ(first.find("secret-query"), std::string::npos) << first;

  ASSERT_EQ(std::rename(file.c_str(), rotated.c_str()), 0);
  request("/second");
  // This has to be seen before the signal is sent; otherwise /second could land in either file.
  ASSERT_TRUE(waitForFileText(rotated, " /second ", 5s)) << readFile(rotated);

  gateway.sendSignal(SIGHUP);
  // The signal is handled asynchronously: ask until a line lands in the new file.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Requests answered before the reopen still go to the renamed file, so a single /third might
  // never show up in the new one. Repeating it is harmless, as the checks below do not count these
  // lines.
  while (readFile(file).find(" /third ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    request("/third");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(readFile(file).find(" /third "), std::string::npos) << readFile(file);
  const std::string old = readFile(rotated);
  // The renamed file must still begin with exactly the bytes read before the rotation.
  EXPECT_EQ(old.find(first), 0u) << old;
  EXPECT_NE(old.find(" /second "), std::string::npos) << old;
  // A failed reopen would be reported on standard error, so silence shows that the signal led to a
  // clean switch.
  EXPECT_EQ(gateway.errorOutput(), "");

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
}

// A head that the gateway refuses before any route sees it (here one whose
// lines end in a bare LF) is answered 400 and has its line like any request.
TEST(AccessLogTest, BinaryLogsAHeadRefusedBeforeRouting) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/access.log";
  ChildProcess gateway(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)}, gatewayEnvironment(file));
  ASSERT_TRUE(gateway.waitForOutput(" worker threads\n", 10s)) << gateway.output() << gateway.errorOutput();
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", kGatewayPort, 5s));

  std::string answer =
      testing::sendRawRequest("127.0.0.1", kGatewayPort, "GET /refused?q=1 HTTP/1.1\nHost: a.example\n\n");
  EXPECT_EQ(testing::statusOf(answer), 400) << answer;
  ASSERT_TRUE(waitForFileText(file, " 400 ", 5s)) << readFile(file);
  const std::string line = readFile(file);
  // Method, path and protocol are still logged, with the query cut off as usual, but the host is a
  // dash although the request carried one: no header of a refused head is used.
  EXPECT_NE(line.find(" 127.0.0.1 GET - /refused HTTP/1.1 400 "), std::string::npos) << line;

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
}

// Each line names the protocol the client spoke, HTTP/2 streams included.
TEST(AccessLogTest, BinaryNamesTheProtocolOfEachRequest) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/access.log";
  ChildProcess gateway(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)}, gatewayEnvironment(file));
  ASSERT_TRUE(gateway.waitForOutput(" worker threads\n", 10s)) << gateway.output() << gateway.errorOutput();
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", kGatewayPort, 5s));

  const std::string url = "http://127.0.0.1:" + std::to_string(kGatewayPort);
  // HTTP/1.0 does not require a Host header, so this short head is complete.
  testing::sendRawRequest("127.0.0.1", kGatewayPort, "GET /ten HTTP/1.0\r\n\r\n");
  request("/eleven");
  // With prior knowledge curl speaks HTTP/2 from the first byte, without TLS or an upgrade. Its
  // own limit of 10 seconds ends before the 15 given to the runner, so a hang shows as a curl
  // error.
  testing::RunResult h2 = testing::runToCompletion(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "--http2-prior-knowledge", "--max-time", "10", url + "/two"}, {}, 15s);
  EXPECT_EQ(h2.status, 0) << h2.errorOutput;
  // The spaces on both sides make the match cover whole fields, and each path is requested once,
  // so a hit belongs to exactly one request.
  for (const char* expected : {" /ten HTTP/1.0 ", " /eleven HTTP/1.1 ", " /two HTTP/2 "}) {
    EXPECT_TRUE(waitForFileText(file, expected, 5s)) << expected << "\n" << readFile(file);
  }

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
}

// A log that cannot be opened ends the program with status 1 and the file's name on standard
// error. The missing start message shows that this happens before the server announces itself.
TEST(AccessLogTest, BinaryRefusesAFileItCannotOpen) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/no-such-folder/access.log";
  testing::RunResult result = testing::runToCompletion(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)},
                                                       gatewayEnvironment(file));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errorOutput, "Cannot open access log " + file + ": No such file or directory\n");
  EXPECT_EQ(result.output.find("Starting HTTP Proxy Server"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace zerith
