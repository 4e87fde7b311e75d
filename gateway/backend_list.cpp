/*
 * Turns the text of a backend list into host and port pairs. The overload that takes a file name
 * opens the file and hands the stream to the other one, which goes through it line by line. Each
 * line is split at its first colon, scanPort reads the number behind it, and a range check
 * follows, so a bad line is reported and skipped while the rest still loads.
 */
#include "gateway/backend_list.h"

#include <cctype>
#include <climits>
#include <fstream>
#include <iostream>
#include <optional>

namespace zerith {

namespace {

enum class PortScan { kNoNumber, kOutOfRange, kOk };

// Reads a decimal integer the way std::stoi does: leading white space, an
// optional sign, digits up to the first non-digit; the rest is ignored.
PortScan scanPort(const std::string& text, int& value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return PortScan::kNoNumber;
  long long magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (!overflow) magnitude = magnitude * 10 + (text[i] - '0');
    // The bound is INT_MAX + 1 so that "-2147483648" still fits; the same digits without a minus
    // fail the check below. Once past it, magnitude stops growing, so a long run of digits cannot
    // overflow it.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) overflow = true;
  }
  long long signedValue = negative ? -magnitude : magnitude;
  if (overflow || signedValue > INT_MAX || signedValue < INT_MIN) return PortScan::kOutOfRange;
  value = static_cast<int>(signedValue);
  return PortScan::kOk;
}

}  // namespace

void loadBackendServers(const std::string& fileName, BackendAddressList& servers) {
  // Needed for the early return below, which never reaches the clear in the other overload.
  servers.clear();
  std::ifstream file(fileName);
  if (!file.is_open()) {
    std::cerr << "Error: Cannot open backend servers file: " << fileName << std::endl;
    return;
  }
  loadBackendServers(file, servers);
}

void loadBackendServers(std::istream& input, BackendAddressList& servers) {
  servers.clear();
  std::string line;
  while (std::getline(input, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) {
      std::cerr << "Invalid format in line (expected host:port): " << line << std::endl;
      continue;
    }
    std::string host = line.substr(0, colon);
    int port = 0;
    // The scan stops at the first non-digit, so "a:80 x" gives port 80, while "::1:80" leaves
    // ":1:80" and is rejected.
    if (scanPort(line.substr(colon + 1), port) != PortScan::kOk) {
      std::cerr << "Invalid port format in line: " << line << std::endl;
      continue;
    }
    if (port < 1 || port > 65535) {
      std::cerr << "Invalid port number in line: " << line << std::endl;
      continue;
    }
    servers.emplace_back(host, port);
    std::cout << "Added backend server: " << host << ":" << port << std::endl;
  }
}

}  // namespace zerith
