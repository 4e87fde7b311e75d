// The session keys a gateway starts with: one random key of its own, or the
// keys of a file that every replica of a deployment reads, so that a cookie
// sealed by one opens on the others and survives restarts. Read once, while
// the proxy server object is built; nothing of the file is kept but the keys,
// in memory that is wiped when freed.
//
// The file holds one key per line as 64 hexadecimal digits (either letter
// case). Spaces, tabs and a carriage return around a line are ignored, and so
// are blank lines and lines whose first other character is "#". Its first key
// seals, every key opens. It must be a regular file that neither group nor
// others may access in any way (mode & 077 == 0).
#pragma once

#include <string>

#include "crypto/session_cipher.h"

namespace zerith {

// The keys of the file at `path`, in file order. Throws std::runtime_error
// whose message is one line for standard error: it names the file and, for a
// malformed line, its number, never any of the file's content.
SessionKeyRing readSessionKeyFile(const std::string& path);

// readSessionKeyFile(keyFile), or one fresh random key when keyFile is empty.
SessionKeyRing loadSessionKeys(const std::string& keyFile);

}  // namespace zerith
