// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the
// text form of sealed session values. Pure functions; safe to call from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zerith {

// Appends the Base64 text of `length` bytes at `data` to `out`.
void base64Encode(const unsigned char* data, std::size_t length, std::string& out);

// Appends the bytes encoded by `length` characters at `text` to `out`.
// Never fails: decoding stops quietly at the first malformed group of four
// characters and keeps what came before, so callers judge the result by its
// length and content.
void base64Decode(const char* text, std::size_t length, std::vector<unsigned char>& out);

}  // namespace zerith
