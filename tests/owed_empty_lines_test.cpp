// The SDK route's empty lines: owed by the loop, written together at the end
// of its turn or before the answer of a request whose line is owed.
#include "proxy/owed_empty_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proxy/net/event_loop.h"

namespace zerith {
namespace {

// Bytes written to standard output while it is captured.
long long printedSoFar() {
  struct stat status {};
  return fstat(STDOUT_FILENO, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

TEST(OwedEmptyLinesTest, WrittenAtTheTurnEndOrBeforeTheAnswerOfARequestThatOwesOne) {
  EventLoop loop;
  std::vector<long long> seen;  // bytes printed at each step
  ::testing::internal::CaptureStdout();
  loop.post([&] {
    const EmptyLineTicket first = oweEmptyLine();
    const EmptyLineTicket second = oweEmptyLine();
    oweEmptyLine();
    seen.push_back(printedSoFar());  // none yet
    writeEmptyLineOf(second);
    seen.push_back(printedSoFar());  // all three, in one write
    writeEmptyLineOf(first);
    seen.push_back(printedSoFar());  // nothing more: written already
    loop.post([&] {
      seen.push_back(printedSoFar());  // a new turn
      oweEmptyLine();
      seen.push_back(printedSoFar());
      loop.quit();
    });
  });
  loop.run();
  seen.push_back(printedSoFar());  // the last turn's line
  writeEmptyLineOf(oweEmptyLine());  // off a loop: at once
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen, (std::vector<long long>{0, 3, 3, 3, 3, 4}));
  EXPECT_EQ(printed, std::string(5, '\n'));
}

}  // namespace
}  // namespace zerith
