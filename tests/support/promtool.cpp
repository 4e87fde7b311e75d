/*
 * Looks for promtool along PATH and, if found, runs its metrics check through a shell that feeds
 * it the text from a scratch file and merges error output into standard output.
 */
#include "support/promtool.h"

#include <unistd.h>

#include <cstdlib>

#include "support/scratch_directory.h"

namespace zerith::testing {

std::optional<std::string> findPromtool() {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::string::size_type start = 0;
  while (start <= folders.size()) {
    std::string::size_type colon = folders.find(':', start);
    if (colon == std::string::npos) colon = folders.size();
    std::string candidate = folders.substr(start, colon - start) + "/promtool";
    // An empty PATH entry, as in "/a::/b", has colon equal to start and is skipped; otherwise it
    // would be tried as "/promtool".
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<RunResult> checkWithPromtool(const std::string& exposition) {
  std::optional<std::string> promtool = findPromtool();
  if (!promtool) return std::nullopt;
  ScratchDirectory scratch;
  const std::string file = scratch.write("metrics.txt", exposition);
  // promtool reads the exposition from its standard input only.
  return runToCompletion("/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\" 2>&1", *promtool, file});
}

}  // namespace zerith::testing
