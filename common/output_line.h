// Writes one whole line to a standard stream in a single write, so that lines
// from different threads may follow each other in any order but never mix.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

namespace zerith {

inline void writeLine(std::ostream& stream, std::string line) {
  line += '\n';
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

// An empty line on standard output, as writeLine(std::cout, "") writes it, but
// straight to the descriptor: printed once per request by every worker, it
// would make them queue for the stream's lock. Safe beside writeLine, which
// leaves nothing buffered in the stream.
inline void writeEmptyLineToStandardOutput() {
  while (write(STDOUT_FILENO, "\n", 1) < 0 && errno == EINTR) {
  }
}

}  // namespace zerith
