// What the demo prints on standard output: headings, explanations, the
// commands it runs, their answers, results and a progress bar that stays on
// one line. Colour only when standard output is a terminal and NO_COLOR is
// unset. One owner, one thread.
#pragma once

#include <chrono>
#include <string>

#include "demo/shell_command.h"

namespace zerith::demo {

class Console {
 public:
  Console();

  void title(const std::string& text);
  void heading(const std::string& text);
  void step(int number, const std::string& text);
  void say(const std::string& text);  // indented; may hold several lines
  void command(const ShellCommand& command);
  void output(const std::string& text);  // what a command printed, indented
  void pass(const std::string& text);
  void fail(const std::string& text);
  void dim(const std::string& text);

  // A bar on one line: `elapsed` of `expected`, redrawn in place on a
  // terminal; elsewhere a dot every few seconds. endProgress ends the line.
  void progress(std::chrono::seconds elapsed, std::chrono::seconds expected);
  void endProgress(const std::string& text);

 private:
  void finishProgressLine();  // before any other output
  std::string paint(const char* code, const std::string& text) const;
  void indented(const std::string& text, const char* code);

  const bool terminal_;
  const bool colour_;
  bool progressShown_ = false;
  long dotsShown_ = 0;
};

}  // namespace zerith::demo
