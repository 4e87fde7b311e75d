// The head of an instance's answer as the gateway reads it: the status line,
// the interim (1xx) answers in front of the final one, and how the final
// answer's body is framed. Only a bounded number of interim answers is passed
// over, so that an instance cannot keep a forwarding waiting by sending them
// without end. Pure functions over the bytes received; safe anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "proxy/http/request_head.h"

namespace zerith {

// Interim answers passed over in front of one final answer, at the most.
inline constexpr std::size_t kMaxInterimAnswers = 10;
// The longest answer head taken (each interim answer's too).
inline constexpr std::size_t kMaxAnswerHeadBytes = 64 * 1024;

struct StatusLine {
  std::string_view status;  // three digits
  std::string_view reason;  // may be empty
  int code = 0;
};

// "HTTP/1.x SP 3DIGIT [SP reason]"; nothing for any other line.
std::optional<StatusLine> parseStatusLine(std::string_view line);

struct AnswerHeadScan {
  enum class State {
    Incomplete,  // more bytes are needed
    Complete,    // the final head is at [begin, begin + length)
    Invalid,     // a malformed head, a 101 (no upgrade is asked for), too many interim answers, too long a head
  };
  State state = State::Incomplete;
  std::size_t interimAnswers = 0;  // passed over so far, `interimBefore` included
  std::size_t begin = 0;           // bytes of the interim answers passed over in this scan
  std::size_t length = 0;          // when Complete
  StatusLine status;               // when Complete
};

// Looks for the final answer head at the start of `bytes`, after the interim
// answers there, `interimBefore` being those already passed over (and taken
// out of `bytes`) by earlier scans.
AnswerHeadScan scanAnswerHead(std::string_view bytes, std::size_t interimBefore = 0);

struct AnswerFraming {
  enum class Kind { None, Length, Chunked, UntilClose } kind = Kind::None;
  std::uint64_t length = 0;
};

// How the body of a final answer with these header lines and status is
// framed (RFC 9112 6.3); nothing when its framing headers disagree or a
// length does not parse.
std::optional<AnswerFraming> answerFraming(const std::vector<HeaderLine>& lines, int code, bool headRequest);

}  // namespace zerith
