// The two questions the gateway asks of raw message bytes before any parser
// sees them: is a whole head there yet, and what are its header lines, byte
// for byte. The HTTP library still parses every request; these only find
// where a head ends and cut an already-accepted head into lines, so that what
// is forwarded is exactly what arrived. Pure functions, safe anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zerith {

struct HeadScan {
  enum class State {
    Incomplete,  // no empty line yet
    Complete,    // `length` bytes, up to and including the empty line
    Invalid,     // a bare CR or LF: lines could be read two ways
  };
  State state = State::Incomplete;
  std::size_t length = 0;
};

// Looks for the end of a head ("\r\n\r\n") at the start of `bytes`. Every line
// must end in CRLF: a lone LF or CR is a line end to some readers and not to
// others, which is how requests are smuggled past a gateway.
HeadScan scanHead(std::string_view bytes);

struct HeaderLine {
  std::string_view name;
  std::string_view value;  // without the spaces and tabs around it
};

// The start line of a complete head, without its CRLF.
std::string_view startLine(std::string_view head);

// The header lines of a complete head, in order, as they stand. A line
// without a colon is skipped (the library refuses such a head anyway).
std::vector<HeaderLine> headerLines(std::string_view head);

// The request target of a request line "METHOD SP target SP version", or the
// empty view when the line has not that shape.
std::string_view requestTarget(std::string_view requestLine);

// True when every byte of `target` is a visible ASCII character, the only
// bytes a target may hold on the wire.
bool isWireSafeTarget(std::string_view target);

// `text` without the spaces and tabs at either end.
std::string_view trimSpaces(std::string_view text);

// A Content-Length value: decimal digits only, at most 19 of them; nothing
// for anything else.
std::optional<std::uint64_t> parseContentLength(std::string_view value);

// Letter case ignored, as for header names.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zerith
