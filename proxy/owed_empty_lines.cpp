#include "proxy/owed_empty_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/output_line.h"
#include "proxy/net/event_loop.h"

namespace zerith {
namespace {

class OwedLines final : public EventLoop::TurnEndTask {
 public:
  EmptyLineTicket owe(EventLoop& loop) {
    ++owed;
    loop.atTurnEnd(*this);
    return ++lastOwed;
  }

  void run() override { write(); }

  void writeThrough(EmptyLineTicket ticket) {
    if (ticket > lastOwed - owed) write();
  }

 private:
  void write() {
    static constexpr std::size_t kChunk = 256;
    char lines[kChunk];
    std::memset(lines, '\n', sizeof lines);
    while (owed > 0) {
      std::size_t count = std::min(owed, kChunk);
      ssize_t written = ::write(STDOUT_FILENO, lines, count);
      if (written < 0 && errno == EINTR) continue;
      // A full disk or a closed output loses the lines, as one write each would.
      owed -= written > 0 ? static_cast<std::size_t>(written) : count;
    }
  }

  std::size_t owed = 0;          // lines not yet written
  EmptyLineTicket lastOwed = 0;  // the ticket of the latest line owed
};

// One per serving thread: a thread runs at most one loop at a time, and the
// loop runs the task before it ends.
thread_local OwedLines owedOnThisThread;

}  // namespace

EmptyLineTicket oweEmptyLine() {
  EventLoop* loop = EventLoop::current();
  if (loop == nullptr) {
    writeEmptyLineToStandardOutput();
    return 0;
  }
  return owedOnThisThread.owe(*loop);
}

void writeEmptyLineOf(EmptyLineTicket ticket) {
  if (ticket != 0) owedOnThisThread.writeThrough(ticket);
}

}  // namespace zerith
