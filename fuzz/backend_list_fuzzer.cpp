// Reads arbitrary bytes as a backend list file. The reader never throws; every
// entry it keeps has a port from 1 to 65535 and a host without a colon, one
// "Added backend server" line goes out per entry, and writing the entries back
// as "host:port" lines and reading them again gives the same list.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "gateway/backend_list.h"

namespace {

std::size_t countLines(const std::string& text, const std::string& start) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, start.size(), start) == 0) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The rejection lines would flood the fuzzer's own output; a stream
  // without a buffer drops what is written to it.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ostringstream accepted;
  std::streambuf* standardOutput = std::cout.rdbuf(accepted.rdbuf());

  zerith::BackendAddressList servers{{"left over", 1}};
  std::istringstream file(input);
  zerith::loadBackendServers(file, servers);

  std::string written;
  for (const auto& [host, port] : servers) {
    FUZZ_CHECK(port >= 1 && port <= 65535);
    FUZZ_CHECK(host.find(':') == std::string::npos);
    FUZZ_CHECK(host.find('\n') == std::string::npos);
    FUZZ_CHECK(input.find(host + ":") != std::string::npos);
    written += host + ":" + std::to_string(port) + "\n";
  }
  FUZZ_CHECK(countLines(accepted.str(), "Added backend server: ") == servers.size());

  zerith::BackendAddressList again;
  std::istringstream rewritten(written);
  zerith::loadBackendServers(rewritten, again);
  FUZZ_CHECK(again == servers);

  std::cout.rdbuf(standardOutput);
  return 0;
}
