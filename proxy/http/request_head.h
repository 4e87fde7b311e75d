// What the gateway reads of raw request bytes itself, before and beside the
// HTTP library's parser: whether a whole head is there yet, its lines byte
// for byte, and the rules of RFC 9112 that the library enforces loosely or
// not at all (the request line's form, the body's framing). What is checked
// and forwarded is then exactly what arrived. Pure functions, safe anywhere.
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

// True for a request line of exactly the form RFC 9112 3 gives it: a method
// of token characters, one space, a target of visible characters, one space,
// "HTTP/1.0" or "HTTP/1.1", nothing before or after. Looser readers disagree
// on what " GET /a HTTP/1.1" or "GET  /a HTTP/1.1" asks for.
bool isStrictRequestLine(std::string_view requestLine);

// RFC 9110 5.6.2: one or more of the characters a token is made of.
bool isToken(std::string_view text);

// The options of every "Connection" header line, in order, letter case kept:
// the elements of each comma-separated list without the spaces around them.
std::vector<std::string_view> connectionOptions(const std::vector<HeaderLine>& lines);

// How a request's body is framed, read from its raw header lines (RFC 9112
// 6.1 to 6.3). Values are taken as they stand: a "%" in Content-Length or
// Transfer-Encoding is an error, never a code to decode.
struct BodyFraming {
  enum class Kind {
    None,         // no body
    Length,       // Content-Length: `length` bytes (more than 0)
    Chunked,      // Transfer-Encoding: chunked
    Invalid,      // could be read more than one way, or not at all: 400
    Unsupported,  // a transfer coding other than chunked before it: 501
  };
  Kind kind = Kind::None;
  std::uint64_t length = 0;
};
BodyFraming requestBodyFraming(const std::vector<HeaderLine>& lines, bool http10);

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
