// Runs a program as a child process with its standard output and error
// captured, for tests of the real binary. Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zerith::testing {

// How long a test waits for the gateway to end after SIGINT, which ends it at
// once. A sanitized build under the suite's load may take seconds more: its
// runtime handles a signal only at its next intercepted call, and finalises
// before the process ends.
constexpr std::chrono::seconds kExitAfterInterrupt{15};

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]). `environment` entries are set
  // (or, with an empty optional, removed) on top of the test's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& environment = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the child ends or the timeout passes; the exit status, or
  // nothing on timeout. A child ended by a signal gives 128 + signal.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Waits until the captured standard output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout);

  void sendSignal(int signal);

  // Everything captured so far.
  const std::string& output();
  const std::string& errorOutput();

 private:
  void drainPipes(std::chrono::milliseconds timeout);
  bool waitFor(const std::string& text, const std::string& (ChildProcess::*stream)(), std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exitStatus_;
};

// Runs a program to its end (bounded by `timeout`) and returns its status,
// standard output and standard error.
struct RunResult {
  int status = -1;
  std::string output;
  std::string errorOutput;
};
RunResult runToCompletion(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& environment = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The built gateway binary.
std::string gatewayBinary();

// Polls until a TCP connection to host:port succeeds, or the timeout passes.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace zerith::testing
