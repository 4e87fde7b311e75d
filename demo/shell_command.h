// A command that the demo both runs and shows, so that what the reader sees is
// exactly what ran: a program found on PATH and its words, shown as shell text
// with one group of words per line ("\" continuations), quoted for copying.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zerith::demo {

struct ShellCommand {
  std::string program;                          // "curl", "psql": looked up on PATH
  std::vector<std::vector<std::string>> lines;  // the words after the program, line by line

  std::vector<std::string> words() const;  // all words, in order, without the program
  // "program a b \\\n    c d": each line of words on a line of its own,
  // continuation lines indented by `indent` spaces.
  std::string shown(int indent) const;
};

// The word quoted for a POSIX shell; words of plain characters stay as they are.
std::string shellQuote(const std::string& word);

// The program's path from PATH, or "" when none is executable.
std::string findProgram(const std::string& name);

// Runs the command to its end, at most `timeout`. A program missing from PATH
// gives status 127 and a message on the error output.
testing::RunResult runShellCommand(const ShellCommand& command, std::chrono::milliseconds timeout);

}  // namespace zerith::demo
