// Makes a throw-away certificate authority and a server certificate signed by
// it, in a fresh temporary folder, with the openssl command. Nothing is kept
// in the source tree.
#pragma once

#include <string>
#include <vector>

namespace zerith::testing {

struct TestCertificates {
  std::string directory;
  std::string caCertificate;      // PEM
  std::string serverCertificate;  // PEM, signed by the CA
  std::string serverKey;          // PEM
  std::string otherKey;           // a key that does not match serverCertificate
};

// `names` become the certificate's DNS subject alternative names
// (entries of the form "IP:127.0.0.1" are taken as IP addresses).
TestCertificates makeTestCertificates(const std::vector<std::string>& names);

// A new empty temporary folder.
std::string makeTempDirectory();

}  // namespace zerith::testing
