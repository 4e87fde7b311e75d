/*
 * Parses numeric listener addresses, writes them back as text and decides whether two of them
 * collide. Parsing keeps the host as it was spelled; the comparison turns both hosts into 16
 * bytes, so that different spellings of one address match, and then asks in both directions
 * whether one covers the other.
 */
#include "common/listen_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace zerith {

namespace {

constexpr int kHighestPort = 65535;

std::optional<int> parsePort(const std::string& text) {
  // At most five digits keep the number below 100000, so it cannot overflow an int. Leading zeros
  // pass: "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > kHighestPort) return std::nullopt;
  return port;
}

// A host as 16 bytes: IPv4 addresses in their IPv4-mapped IPv6 form, so that
// ::ffff:127.0.0.1 and 127.0.0.1 compare equal.
struct HostBytes {
  unsigned char bytes[16] = {};
  bool isIpv4 = false;
};

std::optional<HostBytes> hostBytes(const std::string& host) {
  HostBytes parsed;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    parsed.bytes[10] = parsed.bytes[11] = 0xff;
    std::memcpy(parsed.bytes + 12, &v4, sizeof v4);
    parsed.isIpv4 = true;
    return parsed;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(parsed.bytes, &v6, sizeof v6);
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  parsed.isIpv4 = std::memcmp(parsed.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  return parsed;
}

bool isIpv4Wildcard(const HostBytes& host) {
  return host.isIpv4 && host.bytes[12] == 0 && host.bytes[13] == 0 && host.bytes[14] == 0 && host.bytes[15] == 0;
}

bool isIpv6Wildcard(const HostBytes& host) {
  static const unsigned char kZero[16] = {};
  return std::memcmp(host.bytes, kZero, sizeof kZero) == 0;
}

// Whether a listener on `wide` receives connections addressed to `narrow`.
bool covers(const HostBytes& wide, const HostBytes& narrow) {
  if (isIpv6Wildcard(wide)) return true;
  if (isIpv4Wildcard(wide)) return narrow.isIpv4 || isIpv6Wildcard(narrow);
  return std::memcmp(wide.bytes, narrow.bytes, sizeof wide.bytes) == 0;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    std::string::size_type close = text.find(']');
    // The size test must come before text[close + 1] is read. "[::1]" stops here; "[::1]:" goes on
    // with an empty port, which parsePort refuses.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  } else {
    // Splitting at the first colon leaves a bare "::1" with an empty host, which inet_pton
    // refuses.
    std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  }
  std::optional<int> number = parsePort(port);
  if (!number) return std::nullopt;
  return ListenAddress{host, *number};
}

std::string toText(const ListenAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

bool listenersOverlap(const ListenAddress& first, const ListenAddress& second) {
  if (first.port != second.port) return false;
  std::optional<HostBytes> a = hostBytes(first.host);
  std::optional<HostBytes> b = hostBytes(second.host);
  if (!a || !b) return first.host == second.host;
  return covers(*a, *b) || covers(*b, *a);
}

}  // namespace zerith
