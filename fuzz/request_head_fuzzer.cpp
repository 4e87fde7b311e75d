// Feeds arbitrary bytes to the head scanner and the line splitter. A complete
// head must end in an empty line within the input and hold no lone CR or LF;
// every header line found must lie inside the head, with a non-empty name
// without a colon and a value without surrounding spaces or tabs; a target
// found must lie inside the start line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "proxy/request_head.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zerith;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeadScan scan = scanHead(bytes);
  if (scan.state != HeadScan::State::Complete) return 0;
  FUZZ_CHECK(scan.length >= 4 && scan.length <= size);
  std::string_view head = bytes.substr(0, scan.length);
  FUZZ_CHECK(head.substr(head.size() - 4) == "\r\n\r\n");
  for (std::size_t at = 0; at < head.size(); ++at) {
    if (head[at] == '\r') FUZZ_CHECK(at + 1 < head.size() && head[at + 1] == '\n');
    if (head[at] == '\n') FUZZ_CHECK(at > 0 && head[at - 1] == '\r');
  }
  std::string_view start = startLine(head);
  FUZZ_CHECK(inside(start, head) && start.find("\r\n") == std::string_view::npos);
  std::string_view target = requestTarget(start);
  FUZZ_CHECK(inside(target, start) && target.find(' ') == std::string_view::npos);
  if (isWireSafeTarget(target)) FUZZ_CHECK(!target.empty());
  for (const HeaderLine& line : headerLines(head)) {
    FUZZ_CHECK(inside(line.name, head) && inside(line.value, head));
    FUZZ_CHECK(!line.name.empty() && line.name.find(':') == std::string_view::npos);
    FUZZ_CHECK(line.name.find("\r\n") == std::string_view::npos && line.value.find("\r\n") == std::string_view::npos);
    if (!line.value.empty()) {
      FUZZ_CHECK(line.value.front() != ' ' && line.value.front() != '\t');
      FUZZ_CHECK(line.value.back() != ' ' && line.value.back() != '\t');
    }
  }
  return 0;
}
