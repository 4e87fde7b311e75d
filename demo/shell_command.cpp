/*
 * Keeps a command in one form for two uses: shown() quotes its words as a reader would type them
 * in a shell, while runShellCommand() passes the same words unquoted, along with the program it
 * finds on PATH.
 */
#include "demo/shell_command.h"

#include <unistd.h>

#include <cstdlib>

namespace zerith::demo {

std::vector<std::string> ShellCommand::words() const {
  std::vector<std::string> all;
  for (const std::vector<std::string>& line : lines) all.insert(all.end(), line.begin(), line.end());
  return all;
}

std::string ShellCommand::shown(int indent) const {
  std::string text = program;
  bool firstLine = true;
  for (const std::vector<std::string>& line : lines) {
    if (line.empty()) continue;
    // The first non-empty line follows the program name directly; each later one starts after a
    // backslash, a line break and the indent.
    if (!firstLine) text += " \\\n" + std::string(static_cast<std::size_t>(indent), ' ');
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0 || firstLine) text += ' ';
      text += shellQuote(line[i]);
    }
    firstLine = false;
  }
  return text;
}

std::string shellQuote(const std::string& word) {
  static const std::string kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@%+,";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  // SQL with its '...' strings reads better in double quotes, where nothing else is special.
  if (word.find('\'') != std::string::npos && word.find_first_of("\"$`\\!") == std::string::npos) {
    return "\"" + word + "\"";
  }
  // Inside single quotes nothing can be escaped, so a quote closes the string, adds \' and reopens
  // it: a'b$ becomes 'a'\''b$'.
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With <= an empty last entry counts too: "/bin:" tries /bin and then the current directory.
  while (start <= directories.size()) {
    std::size_t colon = directories.find(':', start);
    if (colon == std::string::npos) colon = directories.size();
    std::string directory = directories.substr(start, colon - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

testing::RunResult runShellCommand(const ShellCommand& command, std::chrono::milliseconds timeout) {
  const std::string program = findProgram(command.program);
  // 127 is the status a shell gives when a command is not found.
  if (program.empty()) return testing::RunResult{127, "", command.program + ": not found on PATH"};
  return testing::runToCompletion(program, command.words(), {}, timeout);
}

}  // namespace zerith::demo
