// Ctrl-C (SIGINT) and SIGTERM during the demo. The handlers only note the
// signal; every wait of the demo looks at that note and throws Interrupted,
// so an interrupted run unwinds like any other and its destructors stop and
// remove everything it started.
#pragma once

#include <stdexcept>

namespace zerith::demo {

class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
  int signal() const { return signal_; }

 private:
  int signal_;
};

// Installs the handlers for SIGINT and SIGTERM (child processes get the
// default actions back when they start their program).
void installInterruptHandlers();

// The signal that arrived first, or 0.
int interruptSignal();

// Throws Interrupted once a signal has arrived.
void throwIfInterrupted();

}  // namespace zerith::demo
