/*
 * Forks and executes a program with its output on two pipes, and gathers what they carry into
 * strings. No background thread reads them: bytes move only while the owner is in a waiting or
 * output method, which goes through drainPipes, so a child that fills a pipe blocks until the next
 * such call. Once waitpid has reaped the child, exitStatus_ is set and the pid is no longer used
 * for signals or waits.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace zerith::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& environment) {
  // Everything the child needs is made before the fork: the parent has other
  // threads, and one of them may hold the allocator's lock at that moment, so
  // the child may call nothing that allocates before exec.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable(*entry);
    // Names in the map are left out whether they are to be set or removed, so none appears twice:
    // {"A", "1"} drops an inherited A and the next loop adds A=1, while {"A", nullopt} only drops
    // it.
    if (environment.count(variable.substr(0, variable.find('='))) == 0) variables.push_back(std::move(variable));
  }
  for (const auto& [name, value] : environment) {
    if (value) variables.push_back(name + "=" + *value);
  }
  // Pointers are taken only now that variables is complete, because a growing vector moves its
  // strings and would leave them dangling.
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the executed program; the copies made by
  // dup2 do not inherit the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve fails; the owner sees it as ordinary exit status 127. _exit skips the
    // exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, reading would never report end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  stdoutFd_ = outPipe[0];
  stderrFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (!exitStatus_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

void ChildProcess::drainPipes(std::chrono::milliseconds timeout) {
  // poll ignores negative descriptors, so a stream already closed needs no special case.
  pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    // At most 4096 bytes per stream are taken in one call, so callers loop. POLLHUP counts as
    // readable because buffered data, and then the end of file, must still be read after the
    // writer has gone.
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      close(fds[i].fd);
      (i == 0 ? stdoutFd_ : stderrFd_) = -1;
    }
  }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exitStatus_) {
    int status = 0;
    // A blocking wait could deadlock with a child stuck on a full pipe, so this only looks and the
    // loop drains in between.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (stdoutFd_ >= 0 || stderrFd_ >= 0) {
      drainPipes(std::chrono::milliseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Collect what is left in the pipes.
  while (stdoutFd_ >= 0 || stderrFd_ >= 0) {
    auto before = stdout_.size() + stderr_.size();
    drainPipes(std::chrono::milliseconds(100));
    // A descendant of the child may still hold a write end, so end of file may not come. Once the
    // deadline has passed, one round without new bytes ends the collection.
    if (stdout_.size() + stderr_.size() == before && std::chrono::steady_clock::now() >= deadline) break;
  }
  return exitStatus_;
}

bool ChildProcess::waitFor(const std::string& text, const std::string& (ChildProcess::*stream)(),
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The accessor drains before each search, so even a zero timeout finds text that is already
  // waiting.
  while ((this->*stream)().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (stdoutFd_ < 0 && stderrFd_ < 0) return false;
    drainPipes(std::chrono::milliseconds(20));
  }
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, &ChildProcess::output, timeout);
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, &ChildProcess::errorOutput, timeout);
}

void ChildProcess::sendSignal(int signal) {
  // After reaping, the system may give the pid to another process.
  if (!exitStatus_) kill(pid_, signal);
}

const std::string& ChildProcess::output() {
  drainPipes(std::chrono::milliseconds(0));
  return stdout_;
}

const std::string& ChildProcess::errorOutput() {
  drainPipes(std::chrono::milliseconds(0));
  return stderr_;
}

RunResult runToCompletion(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& environment,
                          std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, environment);
  RunResult result;
  std::optional<int> status = child.waitForExit(timeout);
  // A timeout gives -1, and the child is then killed when it goes out of scope.
  result.status = status.value_or(-1);
  result.output = child.output();
  result.errorOutput = child.errorOutput();
  return result;
}

std::string gatewayBinary() { return ZERITH_GATEWAY_BINARY; }

bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The host must be a dotted IPv4 address, as names are not resolved here.
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zerith::testing
