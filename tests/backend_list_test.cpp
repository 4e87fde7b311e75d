/*
 * Checks loadBackendServers, which turns a text file of host:port lines into a list of addresses
 * and reports on standard output and standard error. Each case names a file in a scratch
 * directory, runs the reader with both streams redirected into strings, and compares the list and
 * the captured messages with what is expected. One test works from a table of inputs and results;
 * the other takes std::stoi as the judge of what a port text means. The stream buffers belong to
 * the whole process, so they are swapped only around the reader's run.
 */
#include "gateway/backend_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/scratch_directory.h"

namespace zerith {
namespace {

using testing::ScratchDirectory;

// Collects what the reader writes on standard output and standard error.
class CapturedStreams {
 public:
  // rdbuf(new) installs a buffer and returns the old one, which is kept for the destructor. The
  // members out and err must stay declared before oldOut and oldErr, because members are built in
  // declaration order and their buffers are needed here.
  CapturedStreams() : oldOut(std::cout.rdbuf(out.rdbuf())), oldErr(std::cerr.rdbuf(err.rdbuf())) {}
  // Runs before the string streams are destroyed, so std::cout and std::cerr are not left pointing
  // at dead buffers.
  ~CapturedStreams() {
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
  }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  std::ostringstream out;
  std::ostringstream err;

 private:
  std::streambuf* oldOut;
  std::streambuf* oldErr;
};

struct ReaderOutcome {
  BackendAddressList servers;
  std::string out;
  std::string err;
};

ReaderOutcome readBackendFile(const std::string& fileName) {
  // Pre-filled so that the test sees the reader empty the list first.
  ReaderOutcome outcome{{{"stale", 1}}, "", ""};
  CapturedStreams captured;
  loadBackendServers(fileName, outcome.servers);
  // The texts are copied while the capture is alive; on return its destructor restores the
  // streams, so test failures print normally again.
  outcome.out = captured.out.str();
  outcome.err = captured.err.str();
  return outcome;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match everywhere and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct ReaderCase {
  const char* what;
  std::optional<std::string> fileBytes;  // no file at all when empty
  BackendAddressList servers;
  std::string out;
  std::string err;  // "$FILE" stands for the file name
};

// Each stream is compared whole, so its messages must come in line order, but the order between
// the two streams is not checked. Two port errors are told apart: db:2147483648 does not fit 32
// bits and is a format error, while db:2147483647 is a number outside 1 to 65535. In db:0x1F90 the
// scan reads 0 and stops at the x, which gives a number error. [::1]:8081 is split at its first
// colon, which leaves :1]:8081 as the port text.
const ReaderCase kReaderCases[] = {
    {"comment and empty line are skipped; last line needs no line feed",
     "localhost:8081\n# a comment\n\n10.0.0.5:9000",
     {{"localhost", 8081}, {"10.0.0.5", 9000}},
     "Added backend server: localhost:8081\nAdded backend server: 10.0.0.5:9000\n",
     ""},
    {"carriage returns stay in the line and in the messages",
     "localhost:8081\r\n#c\r\n\r\ndb:abc\r\ndb:0\r\n",
     {{"localhost", 8081}},
     "Added backend server: localhost:8081\n",
     "Invalid format in line (expected host:port): \r\n"
     "Invalid port format in line: db:abc\r\n"
     "Invalid port number in line: db:0\r\n"},
    {"port range",
     "db:65535\ndb:1\ndb:0\ndb:65536\ndb:-1\n",
     {{"db", 65535}, {"db", 1}},
     "Added backend server: db:65535\nAdded backend server: db:1\n",
     "Invalid port number in line: db:0\n"
     "Invalid port number in line: db:65536\n"
     "Invalid port number in line: db:-1\n"},
    {"no number, or beyond 32 bits",
     "db:\ndb:abc\ndb:99999999999\ndb:2147483648\ndb:-2147483649\ndb:+-1\ndb:- 1\n",
     {},
     "",
     "Invalid port format in line: db:\n"
     "Invalid port format in line: db:abc\n"
     "Invalid port format in line: db:99999999999\n"
     "Invalid port format in line: db:2147483648\n"
     "Invalid port format in line: db:-2147483649\n"
     "Invalid port format in line: db:+-1\n"
     "Invalid port format in line: db:- 1\n"},
    {"32-bit extremes are numbers, out of port range",
     "db:2147483647\ndb:-2147483648\n",
     {},
     "",
     "Invalid port number in line: db:2147483647\nInvalid port number in line: db:-2147483648\n"},
    {"number scan stops at the first non-digit",
     "db:8081abc\ndb: 8081\ndb:8081 # remark\ndb:\t+08081\ndb:0x1F90\n",
     {{"db", 8081}, {"db", 8081}, {"db", 8081}, {"db", 8081}},
     "Added backend server: db:8081\nAdded backend server: db:8081\n"
     "Added backend server: db:8081\nAdded backend server: db:8081\n",
     "Invalid port number in line: db:0x1F90\n"},
    {"split at the first colon",
     "db:8081:9000\n[::1]:8081\n",
     {{"db", 8081}},
     "Added backend server: db:8081\n",
     "Invalid port format in line: [::1]:8081\n"},
    {"host kept as written, even empty",
     ":8081\ndb :8081\n DB:8082\n",
     {{"", 8081}, {"db ", 8081}, {" DB", 8082}},
     "Added backend server: :8081\nAdded backend server: db :8081\nAdded backend server:  DB:8082\n",
     ""},
    {"lines without a colon",
     "localhost\n   \n #x\n\t\n",
     {},
     "",
     "Invalid format in line (expected host:port): localhost\n"
     "Invalid format in line (expected host:port):    \n"
     "Invalid format in line (expected host:port):  #x\n"
     "Invalid format in line (expected host:port): \t\n"},
    {"a comment is only a # at the very first character", "#db:8081\n#\n", {}, "", ""},
    {"duplicates are all kept",
     "db:8081\ndb:8081\nDB:8081\n",
     {{"db", 8081}, {"db", 8081}, {"DB", 8081}},
     "Added backend server: db:8081\nAdded backend server: db:8081\nAdded backend server: DB:8081\n",
     ""},
    {"empty file", "", {}, "", ""},
    {"missing file", std::nullopt, {}, "", "Error: Cannot open backend servers file: $FILE\n"},
};

TEST(BackendListTest, ReadsEntriesAndReportsEveryRejectedLine) {
  ScratchDirectory directory;
  int index = 0;
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.what);
    std::string name = "backends-" + std::to_string(index++) + ".txt";
    // An empty optional only builds a path and writes nothing, so the reader meets a missing file;
    // an empty string still goes through write. The index gives each case a file name of its own.
    std::string file = c.fileBytes ? directory.write(name, *c.fileBytes) : directory.path() + "/" + name;
    ReaderOutcome outcome = readBackendFile(file);
    EXPECT_EQ(outcome.servers, c.servers);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, replaceAll(c.err, "$FILE", file));
  }
}

// The port scan must agree with std::stoi on every text, checked here
// against the standard library itself.
TEST(BackendListTest, PortScanAgreesWithStandardConversion) {
  // The last two: an Arabic-Indic digit three, and a no-break space before 80.
  const char* const portTexts[] = {"8081",
                                   " 8081",
                                   "\t\v\f\r 80",
                                   "+80",
                                   "-80",
                                   "0",
                                   "00080",
                                   "80 80",
                                   "80.5",
                                   "1e3",
                                   "0x50",
                                   "",
                                   " ",
                                   "+",
                                   "-",
                                   "++1",
                                   "- 1",
                                   "x80",
                                   "65535",
                                   "65536",
                                   "2147483647",
                                   "2147483648",
                                   "-2147483648",
                                   "-2147483649",
                                   "9223372036854775808",
                                   "99999999999999999999999",
                                   "\xD9\xA3",
                                   "\xA0\x38\x30"};
  ScratchDirectory directory;
  int index = 0;
  for (const char* portText : portTexts) {
    std::string line = std::string("db:") + portText;
    SCOPED_TRACE(line);
    std::string expectedErr;
    BackendAddressList expectedServers;
    try {
      // std::stoi skips leading white space and ignores what follows the digits: "80.5" gives 80,
      // "1e3" gives 1, which is a valid port, and "0x50" gives 0, which is out of range.
      int port = std::stoi(portText);
      if (port < 1 || port > 65535) {
        expectedErr = "Invalid port number in line: " + line + "\n";
      } else {
        expectedServers.emplace_back("db", port);
      }
    } catch (const std::invalid_argument&) {
      expectedErr = "Invalid port format in line: " + line + "\n";
    } catch (const std::out_of_range&) {
      // The value does not fit an int, as with "2147483648"; the reader must report this as a
      // format error, not as a number error.
      expectedErr = "Invalid port format in line: " + line + "\n";
    }
    std::string file = directory.write("port-" + std::to_string(index++) + ".txt", line);
    ReaderOutcome outcome = readBackendFile(file);
    EXPECT_EQ(outcome.servers, expectedServers);
    EXPECT_EQ(outcome.err, expectedErr);
  }
}

}  // namespace
}  // namespace zerith
