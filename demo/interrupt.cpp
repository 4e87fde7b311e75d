/*
 * Records the first signal in a flag that ordinary code polls; it is never cleared, so each later
 * throwIfInterrupted() throws again.
 */
#include "demo/interrupt.h"

#include <signal.h>

#include <string>

namespace zerith::demo {

namespace {

volatile sig_atomic_t arrived = 0;

void noteSignal(int signal) {
  if (arrived == 0) arrived = signal;
}

}  // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM")), signal_(signal) {}

void installInterruptHandlers() {
  // Zeroed flags leave SA_RESTART off, so a blocking call can return early with EINTR.
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() { return arrived; }

void throwIfInterrupted() {
  if (arrived != 0) throw Interrupted(arrived);
}

}  // namespace zerith::demo
