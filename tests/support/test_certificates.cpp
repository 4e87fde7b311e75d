/*
 * Creates temporary folders and fills them with a test CA, a server certificate and keys by
 * running openssl. The commands depend on each other: the CA and the signing request must exist
 * before the request is signed.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zerith::testing {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string makeTempDirectory() {
  // Removed when the test process ends; each test case is a process of its own.
  static std::vector<std::string>* made = [] {
    auto* list = new std::vector<std::string>();
    std::atexit([] {
      for (const std::string& directory : *made) {
        if (std::system(("rm -rf '" + directory + "'").c_str()) != 0) continue;
      }
    });
    return list;
  }();
  std::string pattern = "/tmp/zerith-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  made->push_back(pattern);
  return pattern;
}

TestCertificates makeTestCertificates(const std::vector<std::string>& names) {
  TestCertificates pki;
  pki.directory = makeTempDirectory();
  const std::string& d = pki.directory;
  pki.caCertificate = d + "/ca.pem";
  pki.serverCertificate = d + "/server.pem";
  pki.serverKey = d + "/server.key";
  pki.otherKey = d + "/other.key";

  std::string altNames;
  for (const std::string& name : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += name.rfind("IP:", 0) == 0 ? name : "DNS:" + name;
  }
  {
    // The block closes the file, so its text is on disk before openssl reads it.
    std::ofstream ext(d + "/server.ext");
    ext << "subjectAltName=" << altNames << "\nbasicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zerith-test-ca -keyout " + d + "/ca.key -out " +
      pki.caCertificate);
  // `names` must not be empty: its first entry becomes the subject's common name.
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + names.front() + " -keyout " + pki.serverKey + " -out " + d +
      "/server.csr");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + pki.caCertificate + " -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + pki.serverCertificate);
  run("openssl genrsa -out " + pki.otherKey + " 2048");
  return pki;
}

}  // namespace zerith::testing
