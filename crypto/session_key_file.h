// The session keys a gateway starts with: one random key of its own, or the
// keys of a file that every replica of a deployment reads, so that a cookie
// sealed by one opens on the others and survives restarts. Read once, while
// the proxy server object is built; nothing of the file is kept but the keys,
// in memory that is wiped when freed.
//
// The file holds one key per line as 64 hexadecimal digits (either letter
// case). Spaces, tabs and a carriage return around a line are ignored, and so
// are blank lines and lines whose first other character is "#". Its first key
// seals, every key opens.
//
// It must be a regular file owned by the process's user or by root, that
// neither group nor others may access in any way (mode & 077 == 0). A symbolic
// link is followed, and the checks apply to the file it leads to. One
// exception: a file that is itself an entry of systemd's credentials directory
// for the service (named by CREDENTIALS_DIRECTORY; LoadCredential=) may also
// be read by its group (0440), since systemd grants the service's user read
// access through an ACL, which shows in the group bits, and keeps the
// directory private to the service. The directory must then belong to the
// process's user or root and grant others nothing.
#pragma once

#include <string>

#include "crypto/session_cipher.h"

namespace zerith {

// The keys of the file at `path`, in file order; `credentialsDirectory` is
// systemd's credentials directory, or empty when there is none. Throws
// std::runtime_error whose message is one line for standard error: it names
// the file and, for a malformed line, its number, never any of the file's
// content.
SessionKeyRing readSessionKeyFile(const std::string& path, const std::string& credentialsDirectory = "");

// readSessionKeyFile(keyFile, $CREDENTIALS_DIRECTORY), or one fresh random key
// when keyFile is empty. The variable is read here, at the one moment the key
// file is, because the proxy server object loads its keys while it is built.
SessionKeyRing loadSessionKeys(const std::string& keyFile);

}  // namespace zerith
