// The TLS certificate chain and private key files, read as the HTTPS server
// reads them, before it does: so that start-up can say which file is at fault
// and why, and so that a key protected by a passphrase fails at once instead
// of making OpenSSL prompt on the terminal (the server's own load would).
// Keeps nothing; safe to call from any thread.
#pragma once

#include <optional>
#include <string>

namespace zerith {

// What start-up writes first when the TLS server cannot be built; the fault
// follows on the next line.
inline constexpr char kTlsServerNotValidLine[] = "SSL server is not valid! Check certificate files.";

// Nothing when a server can be built from the two PEM files: the chain file
// holds a certificate (and its intermediates) and the key file a private key
// without a passphrase that belongs to the first certificate. Otherwise one
// line for standard error that names the file at fault and gives the reason
// (the system's for a file that cannot be read, OpenSSL's for its content).
std::optional<std::string> tlsFilesFault(const std::string& certificateFile, const std::string& keyFile);

}  // namespace zerith
