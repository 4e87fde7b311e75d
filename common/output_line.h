// Writes one whole line to a standard stream in a single write, so that lines
// from different threads may follow each other in any order but never mix.
#pragma once

#include <ostream>
#include <string>

namespace zerith {

inline void writeLine(std::ostream& stream, std::string line) {
  line += '\n';
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

}  // namespace zerith
