#include "gateway/tls_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zerith {

namespace {

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Why the file cannot be opened for reading, or nothing when it can. The
// system's reason is plainer than OpenSSL's wrapping of it ("system lib").
std::optional<std::string> unreadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat status {};
  const bool isDirectory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  close(fd);
  if (isDirectory) return std::string(std::strerror(EISDIR));
  return std::nullopt;
}

// The first error that OpenSSL queued (the cause; later ones only wrap it),
// as "no start line (PEM routines)"; the queue is emptied.
std::string opensslReason() {
  const unsigned long error = ERR_peek_error();
  std::string reason;
  if (error == 0) {
    reason = "no reason given";
  } else if (const char* text = ERR_reason_error_string(error); text != nullptr) {
    reason = text;
    if (const char* library = ERR_lib_error_string(error); library != nullptr)
      reason += std::string(" (") + library + ")";
  } else {
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    reason = buffer;
  }
  ERR_clear_error();
  return reason;
}

// OpenSSL asks this instead of the terminal; refusing makes the load fail.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return 0;
}

}  // namespace

std::optional<std::string> tlsFilesFault(const std::string& certificateFile, const std::string& keyFile) {
  if (auto reason = unreadable(certificateFile)) {
    return "Cannot read TLS certificate file " + certificateFile + ": " + *reason;
  }
  if (auto reason = unreadable(keyFile)) return "Cannot read TLS key file " + keyFile + ": " + *reason;

  ERR_clear_error();
  SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return "Cannot set up TLS: " + opensslReason();
  bool passphraseAsked = false;
  SSL_CTX_set_default_passwd_cb(context.get(), refusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), &passphraseAsked);

  if (SSL_CTX_use_certificate_chain_file(context.get(), certificateFile.c_str()) != 1) {
    return "TLS certificate file " + certificateFile + " holds no usable PEM certificate: " + opensslReason();
  }
  if (SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) == 1) return std::nullopt;

  const unsigned long error = ERR_peek_error();
  if (passphraseAsked) {
    ERR_clear_error();
    return "TLS key file " + keyFile +
           " is protected by a passphrase, which the gateway cannot enter: give it the key without one "
           "(openssl pkey -in " +
           keyFile + " -out privkey.pem)";
  }
  if (ERR_GET_LIB(error) == ERR_LIB_X509 &&
      (ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH || ERR_GET_REASON(error) == X509_R_KEY_TYPE_MISMATCH)) {
    return "TLS key file " + keyFile + " does not belong to the certificate in " + certificateFile + ": " +
           opensslReason();
  }
  return "TLS key file " + keyFile + " holds no usable PEM private key: " + opensslReason();
}

}  // namespace zerith
